// POSIX looks of the checks: the client program as execvpe would find it, /dev/log.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/paths.h"
#include "base/unique_handle.h"
#include "check/system_checks.h"
#include "client/child_process.h"
#include "notify/io_error.h"
#include "notify/quote.h"

namespace qv {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The launcher's execvpe looks a name without a slash up on PATH (its
// default when unset), taking the first executable file.
std::optional<std::string> find_on_path(const std::string& name) {
  std::optional<OsString> path = read_environment_variable("PATH");
  std::string list = path ? *path : "/bin:/usr/bin";
  for (size_t from = 0;;) {
    const size_t to = std::min(list.find(':', from), list.size());
    const std::string_view dir = std::string_view(list).substr(from, to - from);
    const std::string candidate = dir.empty() ? name : join_path(dir, name);
    if (is_executable_file(candidate)) return candidate;
    if (to == list.size()) return std::nullopt;
    from = to + 1;
  }
}

}  // namespace

Probe client_program_runnable(const std::string& path) {
  if (path.empty()) return {false, "the record's client path is empty", {}};
  std::string program = path;
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = find_on_path(path);
    if (!found) return {false, quote_text(path) + " is no program on PATH", {}};
    program = *found;
  }
  const std::string shown = quote_os(program);
  struct stat info {};
  if (stat(program.c_str(), &info) != 0) return {false, shown + ": " + IoError::from_os(errno).display(), {}};
  if (S_ISDIR(info.st_mode)) return {false, shown + " is a folder, not a program", {}};
  if (!S_ISREG(info.st_mode)) return {false, shown + " is not a regular file", {}};
  if (access(program.c_str(), X_OK) != 0) {
    return {false, shown + " cannot be executed by this user: " + IoError::from_os(errno).display(), {}};
  }
  return {true, shown + ", a program this user can start", {}};
}

Probe event_log_receivable() {
  // The launcher's own socket: a datagram one, and nothing is sent on it.
  constexpr char kPath[] = "/dev/log";
  UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!log) return {false, "no socket for /dev/log: " + IoError::from_os(errno).display(), "see the system's log"};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kPath, sizeof kPath);
  if (connect(log.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {false, "nothing receives at /dev/log: " + IoError::from_os(errno).display(),
            "start the system's log daemon (journald, rsyslog) so that the launcher's events are kept"};
  }
  return {true, "something receives at /dev/log", {}};
}

}  // namespace qv
