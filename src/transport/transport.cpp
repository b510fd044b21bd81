// The connector, written once over the system halves of transport_internal.h.
#include <algorithm>
#include <utility>

#include "notify/process_exit.h"
#include "transport/transport_internal.h"

namespace qv {

namespace {

// Unencrypted stream: each call goes straight to the socket helpers with the caller's deadline,
// and no bytes are buffered here between calls.
class TcpStream final : public ByteStream {
 public:
  TcpStream(std::shared_ptr<SystemLayers> layers, Socket socket)
      : layers_(std::move(layers)), socket_(std::move(socket)) {}

  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) override {
    return receive(socket_, buffer, size, deadline);
  }
  Status<StreamError> write_all(std::string_view data, Deadline deadline) override {
    return send_all(socket_, data, deadline);
  }

 private:
  std::shared_ptr<SystemLayers> layers_;  // outlives the socket: declared first
  Socket socket_;
};

class SystemConnector final : public Connector {
 public:
  SystemConnector(std::shared_ptr<SystemLayers> layers, ConnectorOptions options)
      : layers_(std::move(layers)), options_(std::move(options)) {}

  Result<std::unique_ptr<ByteStream>, ConnectFailure> open(const Endpoint& endpoint, Deadline deadline) override {
    // The deadline is a point in time, not a duration, so whatever the TCP connect uses up is no
    // longer there for the TLS handshake below.
    Result<Socket, ConnectFailure> socket = connect_tcp(endpoint, deadline);
    if (!socket) return propagate(socket);
    // Before any byte goes out: an impostor must not even see the TLS hello.
    if (options_.require_service_owner && !peer_runs_as_service(socket.value())) return fail(owner_refused());
    // `layers_` is copied, not moved, here and below: the connector needs it for the next open,
    // and each stream keeps its own reference, so it may outlive the connector.
    if (!endpoint.tls)
      return std::unique_ptr<ByteStream>(std::make_unique<TcpStream>(layers_, std::move(socket.value())));
    return start_tls(layers_, std::move(socket.value()), endpoint, options_, deadline);
  }

 private:
  std::shared_ptr<SystemLayers> layers_;
  ConnectorOptions options_;
};

}  // namespace

Result<std::unique_ptr<Connector>, std::string> make_system_connector(const ConnectorOptions& options) {
  Result<std::shared_ptr<SystemLayers>, std::string> layers = start_system_layers();
  if (!layers) return propagate(layers);
  return std::unique_ptr<Connector>(std::make_unique<SystemConnector>(std::move(layers.value()), options));
}

const IoError& StreamError::error(std::source_location where) const {
  if (!error_) fatal_stop("the error of a stream timeout was taken", where);
  return *error_;
}

StreamError stream_os_error(int code) { return StreamError::io_error(IoError::from_os(code)); }

ConnectFailure connect_timed_out() { return ConnectFailure{ConnectFailure::Stage::TimedOut, std::nullopt}; }

// The inner error's own kind is dropped and only its texts are kept: the UnexpectedEof of
// handshake_eof() leaves here as kind Other.
ConnectFailure tls_failure(const IoError& inner) {
  return ConnectFailure{ConnectFailure::Stage::Tls,
                        IoError::custom(ErrorKind::Other, ErrorPayload{inner.display(), inner.diagnostic()})};
}

ConnectFailure owner_refused() {
  return ConnectFailure{ConnectFailure::Stage::Owner, IoError::bare(ErrorKind::PermissionDenied)};
}

IoError handshake_eof() { return IoError::custom(ErrorKind::UnexpectedEof, "unexpected EOF during handshake"); }

Status<IoError> check_pinned_digest(std::span<const uint8_t> digest, const CertificateDigest& pinned) {
  // The form with both end iterators also compares lengths. A digest of 20 bytes, or an empty one,
  // is a mismatch against the 32 pinned bytes; without `pinned.end()` an empty digest would match
  // any pin.
  if (std::equal(digest.begin(), digest.end(), pinned.begin(), pinned.end())) return Ok{};
  return fail(IoError::custom(ErrorKind::Other, "the server certificate does not match the pinned SHA-256 digest"));
}

}  // namespace qv
