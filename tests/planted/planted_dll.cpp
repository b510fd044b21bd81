// A DLL planted beside the launcher by the DLL-planting test: loading it at all
// is the fault, so DllMain leaves a marker, "<dll path>.loaded", holding the
// path of the program that loaded it.
#include <windows.h>

#include <cwchar>

namespace {

// Stand-ins for the exports a launcher may import from the real DLL, so that
// an exe importing them still starts far enough to run DllMain. stdcall
// functions clean their own arguments, hence one stub per argument count.
constexpr LONG kFailure = static_cast<LONG>(0x80090304);  // SEC_E_INTERNAL_ERROR, and nonzero

}  // namespace

extern "C" {

// InitSecurityInterfaceW: no dispatch table.
void* WINAPI planted_stub0() { return nullptr; }
LONG WINAPI planted_stub1(DWORD) { return kFailure; }
LONG WINAPI planted_stub2(DWORD, DWORD) { return kFailure; }
LONG WINAPI planted_stub3(DWORD, DWORD, DWORD) { return kFailure; }
LONG WINAPI planted_stub4(DWORD, DWORD, DWORD, DWORD) { return kFailure; }
LONG WINAPI planted_stub7(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) { return kFailure; }
LONG WINAPI planted_stub9(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) { return kFailure; }
LONG WINAPI planted_stub12(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {
  return kFailure;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH + 16];
  DWORD length = GetModuleFileNameW(self, marker, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  wcscpy(marker + length, L".loaded");
  wchar_t program[MAX_PATH];
  DWORD program_length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, program, program_length * sizeof(wchar_t), &written, nullptr);
    CloseHandle(file);
  }
  return TRUE;
}

}  // extern "C"
