/*
 * Finds who owns the agent's end of a TCP connection by searching a system connection table handed
 * in as text or bytes: a user id from the Linux listing, a process id from the Windows tables.
 * Each row's two addresses are brought to one form, a TcpEnd of 16 address bytes and a port, and
 * compared with the wanted pair in AgentSide. The first open connection that matches decides; a
 * malformed Linux row is skipped, while a Windows table too short for its row count gives nothing
 * at all.
 */
#include "transport/socket_owner.h"

#include <algorithm>
#include <vector>

#include "base/text_util.h"

namespace qv {

namespace {

// Connection states that a socket the agent holds open can be in (Linux:
// ESTABLISHED "01" and SYN_RECV "03", see find_socket_uid).
constexpr uint32_t kWindowsSynReceived = 4;  // MIB_TCP_STATE_SYN_RCVD
constexpr uint32_t kWindowsEstablished = 5;  // MIB_TCP_STATE_ESTAB

std::optional<uint32_t> parse_hex(std::string_view digits) {
  // Eight hex digits fill 32 bits exactly, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

std::optional<uint32_t> parse_decimal(std::string_view digits) {
  // Ten digits stay far below the 64-bit limit, so value cannot wrap before it is compared:
  // 4294967295 passes, 4294967296 does not.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// "0100007F:232A" (tcp) or 32 digits and a port (tcp6).
std::optional<TcpEnd> parse_linux_end(std::string_view text, std::endian word_order) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(0, colon);
  std::optional<uint32_t> port = parse_hex(text.substr(colon + 1));
  // The port is already in plain reading order, so 232A is 9002 whatever the word order; only the
  // address digits depend on it.
  if (!port || *port > 0xFFFF || (digits.size() != 8 && digits.size() != 32)) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t at = 0; at < digits.size(); at += 8) {
    std::optional<uint32_t> word = parse_hex(digits.substr(at, 8));
    if (!word) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
      int shift = word_order == std::endian::little ? 8 * i : 8 * (3 - i);
      bytes.push_back(static_cast<uint8_t>(*word >> shift));
    }
  }
  if (bytes.size() == 4) return TcpEnd::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, static_cast<uint16_t>(*port));
  std::array<uint8_t, 16> address{};
  std::copy(bytes.begin(), bytes.end(), address.begin());
  return TcpEnd::ipv6(address, static_cast<uint16_t>(*port));
}

// The words are views into the line and must not outlive its text. Runs of blanks count as one
// separator, so the column positions do not shift with padding.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // Blanks at the end of the line leave end equal to at, and no empty word is added.
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

uint32_t little_endian_word(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// A port field of the Windows tables: a DWORD whose first two bytes hold the
// port in network order; the other two are not defined.
uint16_t windows_port(std::span<const uint8_t> bytes, size_t at) {
  // Port 9002 is stored as the bytes 23 2A and read as 0x23 << 8 | 0x2A.
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The rows of a Windows table: a DWORD count, then rows of row_size bytes.
template <typename ReadRow>
std::optional<uint32_t> find_in_windows_table(std::span<const uint8_t> table, size_t row_size, const AgentSide& side,
                                              ReadRow read_row) {
  if (table.size() < 4) return std::nullopt;
  uint64_t count = little_endian_word(table, 0);
  // Dividing the space avoids a product that could overflow, and guarantees that each row taken
  // below lies inside the table. With rows of 24 bytes, a table of 52 bytes has room for two; a
  // count of three is refused.
  if (count > (table.size() - 4) / row_size) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    std::span<const uint8_t> row = table.subspan(4 + i * row_size, row_size);
    uint32_t state = 0;
    uint32_t pid = 0;
    TcpEnd local;
    TcpEnd remote;
    read_row(row, state, local, remote, pid);
    // The order of the ends matters: a row for the same connection seen from the launcher has them
    // swapped, does not match, and so cannot yield the launcher's own process id.
    if ((state == kWindowsEstablished || state == kWindowsSynReceived) && local == side.agent &&
        remote == side.launcher) {
      return pid;
    }
  }
  return std::nullopt;
}

}  // namespace

// Stores the address in the IPv4-mapped IPv6 form, ::ffff:a.b.c.d, so that a connection listed
// with a mapped address in an IPv6 table has the same bytes as its plain IPv4 form.
TcpEnd TcpEnd::ipv4(std::array<uint8_t, 4> address, uint16_t port) {
  TcpEnd end;
  end.address[10] = 0xFF;
  end.address[11] = 0xFF;
  std::copy(address.begin(), address.end(), end.address.begin() + 12);
  end.port = port;
  return end;
}

TcpEnd TcpEnd::ipv6(std::array<uint8_t, 16> address, uint16_t port) {
  TcpEnd end;
  end.address = address;
  end.port = port;
  return end;
}

std::optional<uint32_t> find_socket_uid(std::string_view proc_net_tcp, const AgentSide& side, std::endian word_order) {
  while (!proc_net_tcp.empty()) {
    size_t newline = proc_net_tcp.find('\n');
    std::string_view line = proc_net_tcp.substr(0, newline);
    // The line is removed before it is examined, so every continue below still advances. A last
    // line without a newline takes the rest of the text and ends the loop.
    proc_net_tcp.remove_prefix(newline == std::string_view::npos ? proc_net_tcp.size() : newline + 1);
    // sl, local, remote, st, tx:rx queue, timer, retransmits, uid, ...; the
    // heading line does not parse as a row.
    std::vector<std::string_view> words = split_words(line);
    // The user id is the eighth word, so a shorter line cannot be indexed below.
    if (words.size() < 8) continue;
    std::optional<TcpEnd> local = parse_linux_end(words[1], word_order);
    std::optional<TcpEnd> remote = parse_linux_end(words[2], word_order);
    bool open_state = words[3] == "01" || words[3] == "03";  // ESTABLISHED, SYN_RECV
    std::optional<uint32_t> uid = parse_decimal(words[7]);
    if (!open_state || !local || !remote || !uid) continue;
    if (*local == side.agent && *remote == side.launcher) return uid;
  }
  return std::nullopt;
}

// Six DWORDs make a row of 24 bytes. Address bytes are copied in the order they lie, without going
// through a number, so no byte swapping is needed.
std::optional<uint32_t> find_owner_pid_ipv4(std::span<const uint8_t> table, const AgentSide& side) {
  // MIB_TCPROW_OWNER_PID: dwState, dwLocalAddr, dwLocalPort, dwRemoteAddr,
  // dwRemotePort, dwOwningPid; the addresses in network order.
  return find_in_windows_table(
      table, 24, side, [](std::span<const uint8_t> row, uint32_t& state, TcpEnd& local, TcpEnd& remote, uint32_t& pid) {
        state = little_endian_word(row, 0);
        local = TcpEnd::ipv4({row[4], row[5], row[6], row[7]}, windows_port(row, 8));
        remote = TcpEnd::ipv4({row[12], row[13], row[14], row[15]}, windows_port(row, 16));
        pid = little_endian_word(row, 20);
      });
}

// The row takes 56 bytes. The scope ids at offsets 16 and 40 are passed over and play no part in
// the match; the state comes after the addresses here, not first as in the IPv4 row.
std::optional<uint32_t> find_owner_pid_ipv6(std::span<const uint8_t> table, const AgentSide& side) {
  // MIB_TCP6ROW_OWNER_PID: ucLocalAddr[16], dwLocalScopeId, dwLocalPort,
  // ucRemoteAddr[16], dwRemoteScopeId, dwRemotePort, dwState, dwOwningPid.
  return find_in_windows_table(
      table, 56, side, [](std::span<const uint8_t> row, uint32_t& state, TcpEnd& local, TcpEnd& remote, uint32_t& pid) {
        std::array<uint8_t, 16> address{};
        std::copy_n(row.begin(), 16, address.begin());
        local = TcpEnd::ipv6(address, windows_port(row, 20));
        // The array can be reused because TcpEnd::ipv6 took its own copy for the local end.
        std::copy_n(row.begin() + 24, 16, address.begin());
        remote = TcpEnd::ipv6(address, windows_port(row, 44));
        state = little_endian_word(row, 48);
        pid = little_endian_word(row, 52);
      });
}

}  // namespace qv
