// POSIX looks of the checks: the client program as posix_spawnp would find and
// start it, the journal's socket and /dev/log.
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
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

// What the system would start of a file this user may execute: an ELF image,
// or a script whose #! line names an interpreter that is itself a program.
// Anything else fails the launcher's start ("Exec format error", or the
// interpreter's own error); the finding says why, or nothing.
std::optional<std::string> program_format_problem(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;  // executable but unreadable: an ELF image may still start
  char head[256] = {};
  ssize_t got = 0;
  do {
    got = ::read(file.get(), head, sizeof head);
  } while (got < 0 && errno == EINTR);
  const std::string_view start(head, got > 0 ? static_cast<size_t>(got) : 0);
  if (start.starts_with("\x7f"
                        "ELF"))
    return std::nullopt;
  if (!start.starts_with("#!")) return std::string(" is neither an ELF program nor a #! script");
  // The kernel's rule: blanks, then the interpreter up to a blank or the line's end.
  std::string_view line = start.substr(2);
  line = line.substr(0, line.find('\n'));
  const size_t from = line.find_first_not_of(" \t");
  if (from == std::string_view::npos) return std::string(" names no interpreter on its #! line");
  line.remove_prefix(from);
  const std::string interpreter(line.substr(0, line.find_first_of(" \t")));
  if (!is_executable_file(interpreter)) {
    return " names the interpreter " + quote_os(interpreter) + ", which is no program this user can start";
  }
  return std::nullopt;
}

// Whether a datagram socket at this path has a reader; nothing is sent.
Result<bool, IoError> receives_at(const char* path) {
  UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!log) return fail(IoError::from_os(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  if (connect(log.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(IoError::from_os(errno));
  }
  return true;
}

// The launcher's spawn looks a name without a slash up on PATH (its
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
  if (std::optional<std::string> problem = program_format_problem(program)) return {false, shown + *problem, {}};
  return {true, shown + ", a program this user can start", {}};
}

Probe event_log_receivable() {
  // Where the launcher sends its events, by its rule: the journal, and /dev/log
  // only where the journal's socket is missing or has no reader.
  Result<bool, IoError> journal = receives_at("/run/systemd/journal/socket");
  if (journal) return {true, "the journal receives at /run/systemd/journal/socket", {}};
  const std::optional<int32_t> refused = journal.error().os_code();
  if (refused != ENOENT && refused != ECONNREFUSED) {
    return {false, "the journal's socket /run/systemd/journal/socket refuses: " + journal.error().display(),
            "see why the journal refuses (its socket's owner and mode), as the launcher's events are lost there"};
  }
  Result<bool, IoError> log = receives_at("/dev/log");
  if (!log) {
    return {false, "nothing receives at /dev/log: " + log.error().display(),
            "start the system's log daemon (journald, rsyslog) so that the launcher's events are kept"};
  }
  return {true, "something receives at /dev/log", {}};
}

}  // namespace qv
