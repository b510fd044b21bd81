// POSIX: reading the settings file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/settings_file.h"
#include "base/unique_handle.h"

namespace qv {

namespace {

IoError not_regular() { return IoError::custom(ErrorKind::InvalidData, std::string(kNotARegularFile)); }

}  // namespace

Result<std::optional<std::string>, IoError> read_settings_file(const OsString& path, size_t max_size) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, which may never come.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    const int code = errno;
    if (code == ENOENT) return std::optional<std::string>();
    // A socket, or a device without a driver, cannot be opened at all.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return fail(not_regular());
    return fail(IoError::from_os(code));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(IoError::from_os(errno));
  // Only a regular file has an end that comes: a FIFO, a device or a
  // terminal might give bytes forever, or none at all.
  if (!S_ISREG(status.st_mode)) return fail(not_regular());
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::from_os(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > max_size) return fail(IoError::custom(ErrorKind::InvalidData, too_large(max_size)));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace qv
