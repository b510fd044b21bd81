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
  // The fast-fail interrupt, with its code in ecx (the toolchain has no
  // intrinsic for it), from Windows 8 on and under wine: the process ends with
  // STATUS_STACK_BUFFER_OVERRUN. Wine's RaiseFailFastException is a stub that
  // ends it with STATUS_FAIL_FAST_EXCEPTION, whose low byte, all a POSIX
  // parent sees, is 2, the data-missing outcome.
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) asm volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT));
  // Windows 7 has RaiseFailFastException, told to end with the same status.
  auto raise = reinterpret_cast<RaiseFailFastFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RaiseFailFastException")));
  if (raise != nullptr) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN);
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = FAST_FAIL_FATAL_APP_EXIT;
    raise(&record, nullptr, FAIL_FAST_GENERATE_EXCEPTION_ADDRESS);
  }
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  for (;;) {
  }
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
