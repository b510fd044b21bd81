// Windows process start and end.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/wide.h"
#include "notify/notify_internal.h"
#include "notify/process_exit.h"

namespace qv {

namespace {

using RaiseFailFastFn = VOID(WINAPI*)(PEXCEPTION_RECORD, PCONTEXT, DWORD);

std::string module_name(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return "?";
  }
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring_view name(path, length);
  std::size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) name.remove_prefix(slash + 1);
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module)));
  return from_wide(name) + offset;
}

}  // namespace

void prepare_process() {}

void end_process_now(int code) { ExitProcess(static_cast<UINT>(code)); }

void fail_fast() {
  // RaiseFailFastException exists from Windows 7 on; Vista gets the
  // fast-fail interrupt, which ends the process as abruptly.
  auto raise = reinterpret_cast<RaiseFailFastFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RaiseFailFastException")));
  if (raise != nullptr) raise(nullptr, nullptr, 0);
  // The fast-fail interrupt with its code in ecx; the toolchain has no
  // intrinsic for it.
  asm volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT));
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  for (;;) {}
}

void write_backtrace() {
  void* frames[62];
  USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
  for (USHORT i = 0; i < count; ++i) {
    char index[16];
    std::snprintf(index, sizeof index, "%4u: ", static_cast<unsigned>(i));
    write_text_ignoring_errors(Stream::Err, index + module_name(frames[i]) + "\n");
  }
}

}  // namespace qv
