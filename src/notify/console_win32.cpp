// Windows standard handles: consoles take UTF-16, files and pipes the bytes.
#include <windows.h>

#include "base/text_util.h"
#include "base/wide.h"
#include "notify/notify_internal.h"

namespace qv {

namespace {

// Input bytes per console write; a piece never ends inside a UTF-8 sequence.
constexpr std::size_t kConsolePiece = 4096;

Status<IoError> failed_write() {
  DWORD code = GetLastError();
  // A handle the system does not know counts as no stream at all.
  if (code == ERROR_INVALID_HANDLE) return Ok{};
  return fail(IoError::from_os(static_cast<int32_t>(code)));
}

Status<IoError> write_console(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    std::size_t length = utf8_piece_length(data, kConsolePiece);
    std::wstring wide = to_wide(data.substr(0, length));
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr)) {
        return failed_write();
      }
      if (written == 0) return fail(IoError::bare(ErrorKind::WriteZero));
      rest.remove_prefix(written);
    }
    data.remove_prefix(length);
  }
  return Ok{};
}

Status<IoError> write_file(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(handle, data.data(), chunk, &written, nullptr)) return failed_write();
    if (written == 0) return fail(IoError::bare(ErrorKind::WriteZero));
    data.remove_prefix(written);
  }
  return Ok{};
}

}  // namespace

Status<IoError> write_to_stream(Stream stream, std::string_view data) {
  HANDLE handle = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A windowed program started without redirection has no standard handles.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Ok{};
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) return write_console(handle, data);
  return write_file(handle, data);
}

void write_stderr_raw(const char* data, std::size_t size) noexcept {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  // The text is ASCII, which a console takes through WriteFile as well.
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace qv
