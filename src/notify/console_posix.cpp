// POSIX standard streams: descriptors 1 and 2.
#include <unistd.h>

#include <cerrno>

#include "notify/notify_internal.h"

namespace qv {

namespace {

int stream_fd(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

// Loops because write may take only part of the data; success means that all of it was accepted or
// the descriptor is missing.
Status<IoError> write_to_stream(Stream stream, std::string_view data) {
  const int fd = stream_fd(stream);
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      // The signal came before any byte was written, so repeating the call duplicates nothing.
      if (errno == EINTR) continue;
      // A process started without this descriptor has nowhere to write to.
      if (errno == EBADF) return Ok{};
      return fail(IoError::from_os(errno));
    }
    // Retrying without progress could loop forever.
    if (written == 0) return fail(IoError::bare(ErrorKind::WriteZero));
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return Ok{};
}

// Allocates nothing, so it still works when memory has run out; a failure just drops the rest.
void write_stderr_raw(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace qv
