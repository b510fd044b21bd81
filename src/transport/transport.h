// Byte streams the HTTP client talks over: TCP, and TLS on top of it. The
// system's implementations live in tcp_*.cpp and tls_*.cpp (posix, win32);
// tests substitute in-memory streams.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "notify/io_error.h"

namespace qv {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A read or write that did not complete: its deadline passed first, or the
// system or the TLS layer reported an error.
class StreamError {
 public:
  static StreamError timeout() { return StreamError(std::nullopt); }
  static StreamError io_error(IoError error) { return StreamError(std::move(error)); }

  bool timed_out() const { return !error_; }
  // What was reported. Taking it of a timeout is a bug: a fatal stop at the caller.
  const IoError& error(std::source_location where = std::source_location::current()) const;

 private:
  explicit StreamError(std::optional<IoError> error) : error_(std::move(error)) {}

  std::optional<IoError> error_;  // none: the deadline passed
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte, or returns 0 at the end of the stream. A deadline
  // already passed makes it a poll: bytes already received, else a timeout at once.
  virtual Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) = 0;
  virtual Status<StreamError> write_all(std::string_view data, Deadline deadline) = 0;
};

struct Endpoint {
  std::string host;  // an address literal or a name
  uint16_t port = 0;
  bool tls = true;  // TLS 1.0-1.2, server name = host, certificate accepted as presented
};

// Why a stream could not be opened.
struct ConnectFailure {
  enum class Stage { Connect, Tls, TimedOut, Owner };
  Stage stage = Stage::Connect;
  // Connect: the OS error of the attempt (ECONNREFUSED / 10061 is the only one
  // of kind ConnectionRefused). Tls: kind Other whose payload displays the TLS
  // layer's error (an OS error with the security status, or UnexpectedEof
  // "unexpected EOF during handshake"). TimedOut: none. Owner: the connection
  // was made but its far end is not held by a system service (see
  // ConnectorOptions); kind PermissionDenied without payload, as only the one
  // who asked for the check knows what to call the peer.
  std::optional<IoError> cause;
};

// What a finished TLS handshake showed, before the peer's certificate is judged.
struct TlsHandshake {
  std::string version;  // "TLS 1.0", "TLS 1.1", "TLS 1.2"; another as the TLS layer names it, or "unknown"
  // Of the leaf certificate as presented; none when it could not be had.
  std::optional<std::array<uint8_t, 32>> certificate_sha256;
};

struct ConnectorOptions {
  // When set, the peer's leaf certificate must have this SHA-256 digest.
  std::optional<std::array<uint8_t, 32>> pinned_sha256;
  // When on, the process holding the far end of each TCP connection must run
  // as a system service (Windows: LocalSystem, LocalService, NetworkService;
  // POSIX: uid 0). It is looked up before any byte is sent; any other owner,
  // or one that cannot be found, fails the open at stage Owner.
  bool require_service_owner = false;
  // When set, told of each finished TLS handshake, before the pin is checked,
  // so that a refused certificate can still be named.
  std::function<void(const TlsHandshake&)> on_handshake = nullptr;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // TCP to the endpoint, then the TLS handshake when asked; all within the deadline.
  virtual Result<std::unique_ptr<ByteStream>, ConnectFailure> open(const Endpoint& endpoint, Deadline deadline) = 0;
};

// The system's connector: network and TLS layers set up. The failure is the
// construction text of the client.
Result<std::unique_ptr<Connector>, std::string> make_system_connector(const ConnectorOptions& options);

}  // namespace qv
