#include "transport/socket_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {

namespace {

// Rows of /proc/net/tcp on a little-endian Linux, recorded while the
// development agent ran as nobody (uid 65534) on 127.0.0.1:40411 (9DDB) with
// one client connection from 127.0.0.1:35636 (8B34), beside a root listener
// on 47577 (B9D9) whose connection from 41746 (A312) had just been closed by
// the listener's side (time-wait, shown with uid 0), and the client half of a
// connection from 59250 (E772) to a dual-stack listener on 44397 (AD6D).
constexpr std::string_view kProcNetTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:A525 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 390036 1 00000000bbed9e8c 100 0 0 10 0\n"
    "   4: 0100007F:B9D9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 410760 1 00000000ac57fa6e 100 0 0 10 0\n"
    "   6: 0100007F:9DDB 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 408011 1 00000000d7da176a 100 0 0 10 0\n"
    " 111: 0100007F:9DDB 0100007F:8B34 01 00000000:00000000 00:00000000 00000000 65534        0 412806 1 0000000014436705 20 0 0 10 -1\n"
    " 136: 0100007F:B9D9 0100007F:A312 06 00000000:00000000 03:0000175C 00000000     0        0 0 3 0000000034206c58\n"
    " 156: 0100007F:8B34 0100007F:9DDB 01 00000000:00000000 00:00000000 00000000     0        0 410753 2 000000005a0ebc86 20 0 0 10 -1\n"
    " 159: 0100007F:E772 0100007F:AD6D 01 00000000:00000000 00:00000000 00000000     0        0 410758 2 00000000e6624712 20 0 0 10 -1\n";

// /proc/net/tcp6 of the same moment: a root listener on [::1]:59485 (E85D)
// with a connection from [::1]:41128 (A0A8), and the dual-stack listener's
// side of the IPv4 connection above, under the mapped addresses. Everything
// there ran as root; row 2 was given uid 1000 by hand, to tell it apart from
// the client's row 3.
constexpr std::string_view kProcNetTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:AD6D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 410757 1 0000000040e82c2e 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:E85D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 410754 1 0000000074196b1a 100 0 0 10 0\n"
    "   2: 00000000000000000000000001000000:E85D 00000000000000000000000001000000:A0A8 01 00000000:00000000 00:00000000 00000000  1000        0 410756 1 000000000ffef3a3 20 0 0 10 -1\n"
    "   3: 00000000000000000000000001000000:A0A8 00000000000000000000000001000000:E85D 01 00000000:00000000 00:00000000 00000000     0        0 410755 2 00000000b8bf7cf9 20 0 0 10 -1\n"
    "   4: 0000000000000000FFFF00000100007F:AD6D 0000000000000000FFFF00000100007F:E772 01 00000000:00000000 00:00000000 00000000     0        0 410759 1 000000000c0693cd 20 0 0 10 -1\n";

constexpr std::array<uint8_t, 4> kLoopback4{127, 0, 0, 1};
constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

AgentSide v4(uint16_t agent, uint16_t launcher) {
  return AgentSide{TcpEnd::ipv4(kLoopback4, agent), TcpEnd::ipv4(kLoopback4, launcher)};
}

AgentSide v6(uint16_t agent, uint16_t launcher) {
  return AgentSide{TcpEnd::ipv6(kLoopback6, agent), TcpEnd::ipv6(kLoopback6, launcher)};
}

TEST(SocketOwner, ProcNetTcpRecording) {
  struct Case {
    const char* name;
    std::string_view table;
    AgentSide side;
    std::optional<uint32_t> uid;
  } cases[] = {
      // The launcher's own socket (row 156, uid 0) is the same pair of ends
      // the other way round; only the agent's row counts.
      {"agent run by nobody", kProcNetTcp, v4(40411, 35636), 65534},
      {"the launcher's own row is not the agent's", kProcNetTcp, v4(35636, 40411), 0},
      {"time-wait row shows uid 0 but no owner", kProcNetTcp, v4(47577, 41746), std::nullopt},
      {"a listener without this connection", kProcNetTcp, v4(40411, 35637), std::nullopt},
      {"another address", kProcNetTcp, AgentSide{TcpEnd::ipv4({127, 0, 0, 2}, 40411), TcpEnd::ipv4(kLoopback4, 35636)},
       std::nullopt},
      {"IPv6 agent", kProcNetTcp6, v6(59485, 41128), 1000},
      {"dual-stack agent in tcp6", kProcNetTcp6, v4(44397, 59250), 0},
      {"dual-stack agent is not in tcp", kProcNetTcp, v4(44397, 59250), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_socket_uid(c.table, c.side, std::endian::little), c.uid) << c.name;
  }
}

TEST(SocketOwner, ProcNetTcpWordOrder) {
  // A big-endian system prints 127.0.0.1 as 7F000001.
  constexpr std::string_view big =
      "   0: 7F000001:9DDB 7F000001:8B34 01 00000000:00000000 00:00000000 00000000    33        0 5 1\n";
  EXPECT_EQ(find_socket_uid(big, v4(40411, 35636), std::endian::big), 33u);
  EXPECT_EQ(find_socket_uid(big, v4(40411, 35636), std::endian::little), std::nullopt);
  EXPECT_EQ(find_socket_uid(kProcNetTcp, v4(40411, 35636), std::endian::big), std::nullopt);
}

TEST(SocketOwner, ProcNetTcpDamagedRowsAreSkipped) {
  for (std::string_view row : {
           "   0: 0100007F:9DDB 0100007F:8B34 01\n",                                              // cut short
           "   0: 0100007F:9DDB 0100007F:8B34 01 00000000:00000000 00:00000000 00000000 x 0\n",   // uid not a number
           "   0: 0100007F:9DDB 0100007F 01 00000000:00000000 00:00000000 00000000 0 0\n",        // no port
           "   0: 0100007G:9DDB 0100007F:8B34 01 00000000:00000000 00:00000000 00000000 0 0\n",   // not hex
           "   0: 0100007F:19DDB 0100007F:8B34 01 00000000:00000000 00:00000000 00000000 0 0\n",  // port too big
           "   0: 0100007F:9DDB 0100007F:8B34 01 00000000:00000000 00:00000000 00000000 99999999999 0\n",
       }) {
    EXPECT_EQ(find_socket_uid(row, v4(40411, 35636), std::endian::little), std::nullopt) << row;
  }
  // A damaged row does not hide a good one after it, even without a final newline.
  std::string text = "garbage\n   0: 0100007F:9DDB 0100007F:8B34 01 00000000:00000000 00:00000000 00000000 7 0";
  EXPECT_EQ(find_socket_uid(text, v4(40411, 35636), std::endian::little), 7u);
}

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Rows of a MIB_TCPTABLE_OWNER_PID recorded from GetExtendedTcpTable
// (AF_INET, TCP_TABLE_OWNER_PID_ALL) under wine with an agent on
// 127.0.0.1:44211 (acb3) and a client on 37876 (93f4). Wine reports owner PID
// 0 for every row; the PIDs (last field) were set by hand. Fields: state,
// local address, local port, remote address, remote port, PID.
const std::vector<uint8_t> kTcpTable = from_hex(
    "05000000"                                                 // five rows
    "02000000 7f000001 acb30000 00000000 00000000 b0040000"    // listening, PID 1200
    "0b000000 7f000001 acb30000 7f000001 93f40000 78030000"    // time-wait, same ends, PID 888
    "05000000 7f000001 93f40000 7f000001 acb30000 b80b0000"    // the client's own row, PID 3000
    "05000000 7f000001 acb3c0de 7f000001 93f40000 b0040000"    // the agent's row, PID 1200
    "0b000000 7f000001 92cf0000 7f000001 8b620000 00000000");  // time-wait, elsewhere

// One MIB_TCP6ROW_OWNER_PID by its documented layout: the agent on
// [::1]:59485 (e85d) with a client on [::1]:41128 (a0a8), PID 777.
const std::vector<uint8_t> kTcp6Table = from_hex(
    "01000000"
    "00000000000000000000000000000001 00000000 e85d0000"
    "00000000000000000000000000000001 00000000 a0a80000"
    "05000000 09030000");

TEST(SocketOwner, WindowsTables) {
  EXPECT_EQ(find_owner_pid_ipv4(kTcpTable, v4(44211, 37876)), 1200u);
  EXPECT_EQ(find_owner_pid_ipv4(kTcpTable, v4(37876, 44211)), 3000u);
  EXPECT_EQ(find_owner_pid_ipv4(kTcpTable, v4(44211, 37877)), std::nullopt);
  EXPECT_EQ(find_owner_pid_ipv4(kTcpTable, v4(37583, 35682)), std::nullopt);  // time-wait only
  EXPECT_EQ(find_owner_pid_ipv6(kTcp6Table, v6(59485, 41128)), 777u);
  EXPECT_EQ(find_owner_pid_ipv6(kTcp6Table, v6(41128, 59485)), std::nullopt);
  // The two layouts are not mixed up.
  EXPECT_EQ(find_owner_pid_ipv6(kTcpTable, v4(44211, 37876)), std::nullopt);
}

TEST(SocketOwner, WindowsTableCutShortFindsNothing) {
  std::vector<uint8_t> cut(kTcpTable.begin(), kTcpTable.end() - 1);
  EXPECT_EQ(find_owner_pid_ipv4(cut, v4(44211, 37876)), std::nullopt);
  EXPECT_EQ(find_owner_pid_ipv4(std::vector<uint8_t>{5, 0}, v4(44211, 37876)), std::nullopt);
  std::vector<uint8_t> huge_count = kTcpTable;
  huge_count[3] = 0xFF;
  EXPECT_EQ(find_owner_pid_ipv4(huge_count, v4(44211, 37876)), std::nullopt);
  std::vector<uint8_t> cut6(kTcp6Table.begin(), kTcp6Table.end() - 4);
  EXPECT_EQ(find_owner_pid_ipv6(cut6, v6(59485, 41128)), std::nullopt);
}

}  // namespace

}  // namespace qv
