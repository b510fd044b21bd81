// The one interface behind the connector: what the neutral transport.cpp asks
// of each system's halves (tcp_*.cpp, tls_*.cpp, socket_owner_*.cpp), under
// the same names on both systems, and what the halves share. Included by this
// room's files only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_handle.h"
#include "notify/io_error.h"
#include "transport/transport.h"

namespace qv {

// A socket of this system: an int on POSIX, a SOCKET on Windows. Both fit in
// an intptr_t, and on both "no socket" has all bits set.
struct SocketTraits {
  using Handle = std::intptr_t;
  static constexpr Handle invalid() noexcept { return -1; }
  static void close(Handle socket) noexcept;
};
using Socket = UniqueHandle<SocketTraits>;

// The system's network and TLS layers, set up for a connector and kept alive
// by every stream opened through it, whichever is released last. A system may
// hand every connector the same layers if they hold settings only, nothing
// that one connection leaves for the next.
class SystemLayers;
// The failure is the construction text of the client.
Result<std::shared_ptr<SystemLayers>, std::string> start_system_layers();

// A non-blocking socket, not inherited by child processes, connected to the
// endpoint within the deadline. Failures: stage Connect with the system's
// error of the attempt, or stage TimedOut.
Result<Socket, ConnectFailure> connect_tcp(const Endpoint& endpoint, Deadline deadline);

// Whether the process holding the far end of this loopback connection runs as
// a system service (POSIX: its socket belongs to uid 0; Windows: LocalSystem,
// LocalService or NetworkService); false when that cannot be found.
[[nodiscard]] bool peer_runs_as_service(const Socket& socket);

enum class Wait { Ready, TimedOut, Failed };
enum class Want { Read, Write };
// Until the socket is ready for `want` or the deadline passes. Once the
// deadline has passed it is TimedOut, ready or not, so that a peer that keeps
// the socket ready cannot hold a loop past it; a caller that must look once
// tries its non-blocking call first. `error` is set on Failed.
Wait wait_for(const Socket& socket, Want want, Deadline deadline, int& error);

// The connected socket's own reads and writes, within the deadline.
Result<size_t, StreamError> receive(const Socket& socket, char* buffer, size_t size, Deadline deadline);
Status<StreamError> send_all(const Socket& socket, std::string_view data, Deadline deadline);

// The TLS handshake over the connected socket (server name = endpoint host,
// certificate accepted as presented or checked against the pin), within the
// deadline. Failures: stage Tls (tls_failure) or TimedOut.
Result<std::unique_ptr<ByteStream>, ConnectFailure> start_tls(std::shared_ptr<SystemLayers> layers, Socket socket,
                                                              const Endpoint& endpoint, const ConnectorOptions& options,
                                                              Deadline deadline);

// What the halves share.
StreamError stream_os_error(int code);
ConnectFailure connect_timed_out();
// A failed handshake: kind Other, its payload the TLS layer's own error, so
// that the user sees that error's display text.
ConnectFailure tls_failure(const IoError& inner);
// The far end of the connection is not held by a system service.
ConnectFailure owner_refused();
// The peer closed the connection during the handshake.
IoError handshake_eof();

using CertificateDigest = std::array<uint8_t, 32>;
// Nothing failed when the certificate's digest is the pinned one.
Status<IoError> check_pinned_digest(std::span<const uint8_t> digest, const CertificateDigest& pinned);

}  // namespace qv
