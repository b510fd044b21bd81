// Who holds the agent's end of a loopback connection, read from the system's
// table of TCP connections. The lookups here take the table as the system
// hands it over (Linux: the text of /proc/net/tcp and tcp6; Windows: the
// buffer GetExtendedTcpTable fills), so they run and are tested on any
// system; the calls that fetch the tables live in socket_owner_*.cpp.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace qv {

// One end of a TCP connection; an IPv4 address is held in its IPv6-mapped
// form (::ffff:a.b.c.d), so that both tables compare alike.
struct TcpEnd {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  static TcpEnd ipv4(std::array<uint8_t, 4> address, uint16_t port);
  static TcpEnd ipv6(std::array<uint8_t, 16> address, uint16_t port);
  bool operator==(const TcpEnd&) const = default;
};

// The end a system socket address names, for the system's own sockaddr_in,
// sockaddr_in6 and sockaddr_storage (their fields have the same names on
// every system); nothing for another family.
template <typename In, typename In6, typename Storage>
std::optional<TcpEnd> tcp_end_of(const Storage& address, int inet, int inet6) {
  const auto port = [](const auto& field) {
    std::array<uint8_t, 2> bytes{};  // network order
    std::memcpy(bytes.data(), &field, 2);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  };
  if (address.ss_family == inet) {
    const auto& v4 = reinterpret_cast<const In&>(address);
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return TcpEnd::ipv4(bytes, port(v4.sin_port));
  }
  if (address.ss_family == inet6) {
    const auto& v6 = reinterpret_cast<const In6&>(address);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return TcpEnd::ipv6(bytes, port(v6.sin6_port));
  }
  return std::nullopt;
}

// The agent's side of one connection: its local end is the agent, its remote
// end the launcher (the launcher's own socket is the row the other way round).
struct AgentSide {
  TcpEnd agent;
  TcpEnd launcher;
};

// The uid of the agent's socket in a Linux /proc/net/tcp or /proc/net/tcp6
// text, when it is there and established (or about to be: SYN_RECV). Rows in
// other states are passed over: a connection the agent side has closed lives
// on as a time-wait row that shows uid 0 whoever held it. `word_order` is the
// byte order of the system that wrote the text: it prints each 32-bit word of
// an address as a number in that order.
std::optional<uint32_t> find_socket_uid(std::string_view proc_net_tcp, const AgentSide& side,
                                        std::endian word_order = std::endian::native);

// The owner PID of the agent's row in what GetExtendedTcpTable returns with
// TCP_TABLE_OWNER_PID_ALL: a MIB_TCPTABLE_OWNER_PID (AF_INET) or a
// MIB_TCP6TABLE_OWNER_PID (AF_INET6), as bytes. Only established (or
// SYN-received) rows count, as above. A table cut short finds nothing.
std::optional<uint32_t> find_owner_pid_ipv4(std::span<const uint8_t> table, const AgentSide& side);
std::optional<uint32_t> find_owner_pid_ipv6(std::span<const uint8_t> table, const AgentSide& side);

}  // namespace qv
