// Windows: the owner of the agent's end of a connection, from the system's TCP
// table and the owning process's token.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "base/system_library_win32.h"
#include "transport/socket_owner.h"
#include "transport/transport_internal.h"

namespace qv {

namespace {

// The lookups read these rows as bytes; the layouts they assume.
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == 24 && offsetof(MIB_TCPROW_OWNER_PID, dwOwningPid) == 20);
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == 56 && offsetof(MIB_TCP6ROW_OWNER_PID, dwLocalPort) == 20 &&
              offsetof(MIB_TCP6ROW_OWNER_PID, dwRemotePort) == 44 && offsetof(MIB_TCP6ROW_OWNER_PID, dwState) == 48);
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == 4 && offsetof(MIB_TCP6TABLE_OWNER_PID, table) == 4);

using GetExtendedTcpTableFn = decltype(&::GetExtendedTcpTable);

std::optional<TcpEnd> end_of(const sockaddr_storage& address) {
  return tcp_end_of<sockaddr_in, sockaddr_in6>(address, AF_INET, AF_INET6);
}

// The whole table of one address family, as GetExtendedTcpTable fills it.
std::optional<std::vector<uint8_t>> tcp_table(GetExtendedTcpTableFn get_table, ULONG family) {
  std::vector<DWORD> buffer(256);  // DWORDs: the table's rows are aligned so
  // Connections may be added between the calls; the size is asked again then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    DWORD rc = get_table(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
      return std::vector<uint8_t>(bytes, bytes + size);
    }
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size / sizeof(DWORD) + 64);
  }
  return std::nullopt;
}

bool runs_as_service(DWORD pid) {
  UniqueWinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  UniqueWinHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                           &size)) {
    return false;
  }
  PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  return IsWellKnownSid(user, WinLocalSystemSid) || IsWellKnownSid(user, WinLocalServiceSid) ||
         IsWellKnownSid(user, WinNetworkServiceSid);
}

}  // namespace

bool peer_runs_as_service(const Socket& connected) {
  const SOCKET socket = static_cast<SOCKET>(connected.get());
  // iphlpapi.dll is no KnownDLL: reached through the system folder only.
  Result<const SystemFunctions*, SystemLibraryError> functions = system_functions();
  if (!functions) return false;
  const GetExtendedTcpTableFn get_table = functions.value()->GetExtendedTcpTable;
  sockaddr_storage local{};
  sockaddr_storage peer{};
  int local_length = sizeof local;
  int peer_length = sizeof peer;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return false;
  }
  std::optional<TcpEnd> launcher = end_of(local);
  std::optional<TcpEnd> agent = end_of(peer);
  if (!launcher || !agent) return false;
  const AgentSide side{*agent, *launcher};
  std::optional<uint32_t> pid;
  if (peer.ss_family == AF_INET) {
    if (std::optional<std::vector<uint8_t>> table = tcp_table(get_table, AF_INET)) {
      pid = find_owner_pid_ipv4(*table, side);
    }
  }
  // A dual-stack IPv6 listener may hold an IPv4 connection under the mapped addresses.
  if (!pid) {
    if (std::optional<std::vector<uint8_t>> table = tcp_table(get_table, AF_INET6)) {
      pid = find_owner_pid_ipv6(*table, side);
    }
  }
  return pid && runs_as_service(*pid);
}

}  // namespace qv
