// POSIX half of the I/O-style error: errno codes and their texts.
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "base/text_util.h"
#include "notify/io_error.h"

namespace qv {

namespace {

// strerror_r comes in two shapes: GNU returns the text (which may not be the
// buffer), XSI fills the buffer and returns 0 on success.
[[maybe_unused]] const char* strerror_text(char* result, const char*) { return result; }
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }

}  // namespace

ErrorKind kind_for_os_code(int32_t code) { return kind_for_errno(code); }

std::string os_error_message(int32_t code) {
  char buffer[256] = {};
  const char* text = strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
  std::string message = text != nullptr ? trim_trailing_space(text) : std::string();
  if (message.empty()) message = unknown_code_text(code);
  return message;
}

int32_t last_os_error() { return errno; }

}  // namespace qv
