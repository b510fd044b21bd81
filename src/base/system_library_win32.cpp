// Windows code: loading the DLLs that are not KnownDLLs from the system folder.
#include "base/system_library_win32.h"

namespace qv {

namespace {

using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);

// LOAD_LIBRARY_SEARCH_SYSTEM32 keeps the DLL's own imports in the system
// folder too. Vista and Windows 7 without KB2533623 reject the flag as an
// invalid parameter; there the full path does the same, with the imports
// looked for from the DLL's folder first.
HMODULE load_from_system_folder(const wchar_t* name, uint32_t& error) {
  HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module) return module;
  error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER) return nullptr;
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    error = length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
    return nullptr;
  }
  std::wstring path(folder, length);
  path += L'\\';
  path += name;
  module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) error = GetLastError();
  return module;
}

std::string narrow(const wchar_t* ascii) {
  std::string text;
  for (; *ascii; ++ascii) text += static_cast<char>(*ascii);
  return text;
}

template <typename Fn>
[[nodiscard]] bool resolve(const wchar_t* dll, const char* name, Fn& slot, SystemLibraryError& error) {
  uint32_t os_error = 0;
  // Each DLL stays loaded for the process's life; a second LoadLibraryExW of
  // one only counts a reference.
  HMODULE module = load_from_system_folder(dll, os_error);
  if (!module) {
    error = {narrow(dll), os_error};
    return false;
  }
  FARPROC found = GetProcAddress(module, name);
  if (!found) {
    error = {narrow(dll) + "!" + name, static_cast<uint32_t>(GetLastError())};
    return false;
  }
  slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
  return true;
}

Result<SystemFunctions, SystemLibraryError> load_table() {
  SystemFunctions table;
  SystemLibraryError error{};
#define QV_SYSTEM_FUNCTION_LOAD(dll, name) \
  if (!resolve(dll, #name, table.name, error)) return fail(std::move(error));
  QV_SYSTEM_FUNCTIONS(QV_SYSTEM_FUNCTION_LOAD)
#undef QV_SYSTEM_FUNCTION_LOAD
  return table;
}

}  // namespace

void restrict_dll_search() {
  // Looked up, not imported: Vista has no such function and must still start.
  auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set_default) set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Where the default cannot be set, this at least takes the current folder
  // out of the search order.
  SetDllDirectoryW(L"");
}

Result<const SystemFunctions*, SystemLibraryError> system_functions() {
  static const Result<SystemFunctions, SystemLibraryError> table = load_table();
  if (!table) return fail(table.error());
  return &table.value();
}

}  // namespace qv
