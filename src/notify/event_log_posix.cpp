// POSIX events: the journal's native socket where one takes them, else syslog
// datagrams on /dev/log; written without ever waiting.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/unique_handle.h"
#include "notify/event_log.h"

namespace qv {

namespace {

// 0 once the datagram is queued, else the errno of the failure.
int send_datagram(int socket, const char* path, const std::string& datagram) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const ssize_t sent = ::sendto(socket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return sent < 0 ? errno : 0;
}

}  // namespace

void report_event(const LogEvent& event) noexcept {
  // Not syslog(3) nor the journal's library: both wait when the reader falls
  // behind. This socket never waits, and the client program started later
  // does not inherit it.
  UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!log) return;
  const long pid = static_cast<long>(::getpid());
  const int journal = send_datagram(log.get(), "/run/systemd/journal/socket", journal_datagram(event, pid));
  // Only a journal that is not there sends the event to /dev/log: one that is
  // there and does not keep up loses it, as a full /dev/log does, so that a
  // run never leaves the event twice.
  if (journal != ENOENT && journal != ECONNREFUSED) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};
  // A missing log, a refusal or a full queue all lose this one event.
  (void)send_datagram(log.get(), "/dev/log", syslog_datagram(event, pid, local));
}

}  // namespace qv
