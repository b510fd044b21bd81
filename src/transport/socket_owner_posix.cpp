// POSIX: the owner of the agent's end of a connection, from /proc/net/tcp.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "transport/socket_owner.h"
#include "transport/transport_internal.h"

namespace qv {

namespace {

std::optional<TcpEnd> end_of(const sockaddr_storage& address) {
  return tcp_end_of<sockaddr_in, sockaddr_in6>(address, AF_INET, AF_INET6);
}

std::optional<std::string> read_table(const char* path) {
  UniqueFd table(::open(path, O_RDONLY | O_CLOEXEC));
  if (!table) return std::nullopt;
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(table.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

bool peer_runs_as_service(const Socket& socket) {
  const int fd = static_cast<int>(socket.get());
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return false;
  }
  std::optional<TcpEnd> launcher = end_of(local);
  std::optional<TcpEnd> agent = end_of(peer);
  if (!launcher || !agent) return false;
  const AgentSide side{*agent, *launcher};
  // An IPv4 connection may have been accepted by a dual-stack IPv6 listener,
  // whose socket shows in tcp6 with the mapped addresses.
  std::vector<const char*> tables;
  if (peer.ss_family == AF_INET) tables.push_back("/proc/net/tcp");
  tables.push_back("/proc/net/tcp6");
  // The kernel writes the table in pieces while connections come and go, so a
  // row can be skipped in one reading; a few readings make that unlikely.
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const char* path : tables) {
      std::optional<std::string> text = read_table(path);
      if (!text) continue;
      if (std::optional<uint32_t> uid = find_socket_uid(*text, side)) return *uid == 0;
    }
  }
  return false;
}

}  // namespace qv
