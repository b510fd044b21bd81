// POSIX: reading the settings file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/settings_file.h"

Result<std::optional<std::string>, IoError> read_settings_file(const OsString& path, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(IoError::from_os(errno));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IoError error = IoError::from_os(errno);
      ::close(fd);
      return fail(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > max_size) {
      ::close(fd);
      return fail(IoError::custom(ErrorKind::InvalidData, "file is larger than " + std::to_string(max_size) + " bytes"));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}
