// Windows code of the client launch: environment lookup and CreateProcessW.
#include <windows.h>

#include <utility>

#include "base/paths.h"
#include "base/unique_handle.h"
#include "base/wide.h"
#include "client/child_process.h"
#include "client/windows_child.h"
#include "notify/process_exit.h"
#include "notify/quote.h"

namespace qv {

namespace {

std::vector<winchild::EnvironmentEntry> current_environment() {
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) fail_to_execute(IoError::from_os(static_cast<int32_t>(GetLastError())));
  // The strings end with an empty one; an empty environment is that one alone.
  const wchar_t* end = strings;
  while (*end != L'\0') end += wcslen(end) + 1;
  const OsString copy = from_wide(std::wstring_view(strings, end - strings));
  FreeEnvironmentStringsW(strings);
  return winchild::parse_environment_strings(copy);
}

// An inheritable duplicate of one standard handle, so that the child gets the
// launcher's stream even when the original was not created inheritable.
UniqueWinHandle inheritable_std_handle(DWORD which) {
  HANDLE original = GetStdHandle(which);
  if (original == nullptr || original == INVALID_HANDLE_VALUE) return UniqueWinHandle();
  HANDLE self = GetCurrentProcess();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(self, original, self, &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    fail_to_execute(IoError::from_os(static_cast<int32_t>(GetLastError())));
  }
  return UniqueWinHandle(duplicate);
}

}  // namespace

std::optional<OsString> read_environment_variable(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring buffer(512, L'\0');
  for (;;) {
    // A present but empty variable also returns 0, without touching the last
    // error: only a cleared one tells it from a failure.
    SetLastError(0);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), DWORD(buffer.size()));
    if (length == 0) {
      const DWORD error = GetLastError();
      if (error == 0) return OsString();
      if (error == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      fatal_stop("failed to get environment variable `" + quote_os(name) +
                 "`: " + IoError::from_os(static_cast<int32_t>(error)).display());
    }
    // Too small a buffer yields the size needed, NUL included; the value may
    // also grow between two calls, hence the loop.
    if (length >= buffer.size()) {
      buffer.resize(length);
      continue;
    }
    return from_wide(std::wstring_view(buffer.data(), length));
  }
}

ExitStatus run_child(ChildDescription child) {
  const std::vector<winchild::EnvironmentEntry> env =
      winchild::child_environment(current_environment(), child.variable_name, child.variable_value);
  const OsString program = winchild::find_program(child.program, winchild::find_variable(env, "PATH"), path_exists);
  std::wstring command = to_wide(winchild::command_line(program, child.args));
  std::wstring block = to_wide(winchild::environment_block(env));
  child = {};

  UniqueWinHandle input = inheritable_std_handle(STD_INPUT_HANDLE);
  UniqueWinHandle output = inheritable_std_handle(STD_OUTPUT_HANDLE);
  UniqueWinHandle error = inheritable_std_handle(STD_ERROR_HANDLE);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // A stream the launcher does not have is the invalid-handle value, not none.
  startup.hStdInput = input ? input.get() : INVALID_HANDLE_VALUE;
  startup.hStdOutput = output ? output.get() : INVALID_HANDLE_VALUE;
  startup.hStdError = error ? error.get() : INVALID_HANDLE_VALUE;

  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                      block.data(), nullptr, &startup, &info);
  const DWORD start_error = GetLastError();
  // The child holds its own copies now; the launcher's must not outlive the start.
  input.reset();
  output.reset();
  error.reset();
  if (!started) fail_to_execute(IoError::from_os(static_cast<int32_t>(start_error)));
  CloseHandle(info.hThread);
  UniqueWinHandle process(info.hProcess);

  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    fail_to_execute(IoError::from_os(static_cast<int32_t>(GetLastError())));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    fail_to_execute(IoError::from_os(static_cast<int32_t>(GetLastError())));
  }
  ExitStatus status;
  status.code = static_cast<uint32_t>(code);
  return status;
}

std::optional<std::string> signal_name(int) { return std::nullopt; }

}  // namespace qv
