// POSIX events: syslog datagrams on /dev/log, written without ever waiting.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/unique_handle.h"
#include "notify/event_log.h"

namespace qv {

void report_event(const LogEvent& event) noexcept {
  // Not syslog(3): it waits when the reader of /dev/log falls behind. This
  // socket never waits, and the client program started later does not
  // inherit it.
  UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!log) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr char kPath[] = "/dev/log";
  std::memcpy(address.sun_path, kPath, sizeof kPath);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};
  const std::string datagram = syslog_datagram(event, static_cast<long>(::getpid()), local);
  // A missing log, a refusal or a full queue all lose this one event.
  (void)::sendto(log.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace qv
