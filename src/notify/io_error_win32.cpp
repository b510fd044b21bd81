// Windows half of the I/O-style error: system error codes and their texts.
#include <windows.h>

#include "base/text_util.h"
#include "base/wide.h"
#include "notify/io_error.h"

namespace qv {

namespace {

// Returns the number of characters written to buffer, 0 when the system has
// no text for the code. Language 0 lets the system choose as it does for its
// own dialogs: neutral, thread, user, system language, then English.
DWORD system_text(DWORD code, wchar_t* buffer, DWORD size) {
  return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer, size,
                        nullptr);
}

}  // namespace

ErrorKind kind_for_os_code(int32_t code) { return kind_for_windows_code(code); }

std::string os_error_message(int32_t code) {
  wchar_t buffer[2048];
  // Security status codes are negative as int32_t; the system knows them by
  // their unsigned value.
  const DWORD unsigned_code = static_cast<DWORD>(code);
  DWORD length = system_text(unsigned_code, buffer, 2048);
  std::string message = length != 0 ? trim_trailing_space(from_wide(std::wstring_view(buffer, length))) : "";
  if (message.empty()) message = unknown_code_text(code);
  return message;
}

int32_t last_os_error() { return static_cast<int32_t>(GetLastError()); }

}  // namespace qv
