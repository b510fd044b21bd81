// POSIX: the owner of the agent's end of a connection, from /proc/net/tcp.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agent/socket_owner.h"
#include "agent/tcp_posix.h"

namespace {

std::optional<TcpEnd> end_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return TcpEnd::ipv4(bytes, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return TcpEnd::ipv6(bytes, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

std::optional<std::string> read_table(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

bool peer_owned_by_root(int fd) {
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
