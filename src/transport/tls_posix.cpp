// POSIX: the TLS client of the agent connection, by OpenSSL, over tcp_posix.cpp.

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "transport/transport_internal.h"

namespace qv {

namespace {

// The oldest queued OpenSSL error as text, the queue emptied.
std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

bool is_unexpected_eof(int ssl_error, int ret) {
  if (ssl_error == SSL_ERROR_SYSCALL && ret == 0 && ERR_peek_error() == 0) return true;
  if (ssl_error == SSL_ERROR_SSL) {
    unsigned long code = ERR_peek_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }
  return false;
}

// The TLS layer's own error, before it is wrapped as the connect failure's cause.
IoError tls_layer_error(int ssl_error, int ret, int saved_errno) {
  if (is_unexpected_eof(ssl_error, ret)) {
    ERR_clear_error();
    return handshake_eof();
  }
  if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && saved_errno != 0) return IoError::from_os(saved_errno);
  return IoError::custom(ErrorKind::Other, openssl_error_text("TLS handshake failed"));
}

// Reads the socket may still make in a round after its deadline: enough for
// the records already received, so that a read with a passed deadline still
// sees them, and too few for a peer that never stops sending.
constexpr int kReadsAfterDeadline = 4;

// What the socket BIO needs of the operation in progress.
struct SocketState {
  int fd = -1;
  Deadline deadline{};
  int reads_after_deadline = 0;
  bool eof = false;
};

SocketState& socket_state(BIO* bio) { return *static_cast<SocketState*>(BIO_get_data(bio)); }

int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  while (true) {
    // MSG_NOSIGNAL: a peer that has gone is an EPIPE here, never a SIGPIPE.
    ssize_t n = ::send(socket_state(bio).fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

// OpenSSL reads on by itself over records that carry no application data
// (handshake messages it skips, alerts); only a read that comes back empty
// returns control. So past the deadline the read comes back empty, after the
// few reads a round may still make.
int socket_read(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  SocketState& state = socket_state(bio);
  if (Clock::now() >= state.deadline) {
    if (state.reads_after_deadline == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    --state.reads_after_deadline;
  }
  while (true) {
    ssize_t n = ::recv(state.fd, buffer, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      state.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long socket_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return socket_state(bio).eof ? 1 : 0;
    default: return 0;
  }
}

int socket_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method of the socket BIO, made once and kept for the process.
const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "agent socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, socket_write);
      BIO_meth_set_read(made, socket_read);
      BIO_meth_set_ctrl(made, socket_control);
      BIO_meth_set_create(made, socket_create);
    }
    return made;
  }();
  return method;
}

struct SslTraits {
  using Handle = SSL*;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static void close(Handle ssl) noexcept { SSL_free(ssl); }
};
struct SslContextTraits {
  using Handle = SSL_CTX*;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static void close(Handle context) noexcept { SSL_CTX_free(context); }
};
using Ssl = UniqueHandle<SslTraits>;
using SslContext = UniqueHandle<SslContextTraits>;

Want wanted(int ssl_error) { return ssl_error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write; }

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::shared_ptr<SystemLayers> layers, Socket socket, Ssl ssl)
      : layers_(std::move(layers)), socket_(std::move(socket)), ssl_(std::move(ssl)) {
    state_.fd = static_cast<int>(socket_.get());
  }

  Status<ConnectFailure> handshake(const Endpoint& endpoint, const ConnectorOptions& options, Deadline deadline) {
    const BIO_METHOD* method = socket_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
      return fail(tls_failure(IoError::custom(ErrorKind::Other, openssl_error_text("TLS socket could not be set up"))));
    }
    BIO_set_data(bio, &state_);
    // One BIO both ways: the session owns the one reference.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_tlsext_host_name(ssl_.get(), endpoint.host.c_str());
    for (bool first = true;; first = false) {
      // A peer that keeps the socket ready would otherwise never let the wait time out.
      if (!first && Clock::now() >= deadline) return fail(connect_timed_out());
      begin_round(deadline);
      ERR_clear_error();
      errno = 0;
      int ret = SSL_connect(ssl_.get());
      if (ret == 1) break;
      int saved_errno = errno;
      int error = SSL_get_error(ssl_.get(), ret);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        int poll_error = 0;
        Wait wait = wait_for(socket_, wanted(error), deadline, poll_error);
        if (wait == Wait::TimedOut) return fail(connect_timed_out());
        if (wait == Wait::Failed) return fail(tls_failure(IoError::from_os(poll_error)));
        continue;
      }
      return fail(tls_failure(tls_layer_error(error, ret, saved_errno)));
    }
    if (options.on_handshake) options.on_handshake(handshake_seen());
    if (options.pinned_sha256) {
      if (Status<IoError> pinned = check_pin(*options.pinned_sha256); !pinned) return fail(tls_failure(pinned.error()));
    }
    return Ok{};
  }

  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) override {
    int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (bool first = true;; first = false) {
      // The first round runs even past the deadline: that read is the poll
      // for bytes already received.
      if (!first && Clock::now() >= deadline) return fail(StreamError::timeout());
      begin_round(deadline);
      ERR_clear_error();
      errno = 0;
      int ret = SSL_read(ssl_.get(), buffer, chunk);
      if (ret > 0) return static_cast<size_t>(ret);
      int saved_errno = errno;
      int error = SSL_get_error(ssl_.get(), ret);
      if (error == SSL_ERROR_ZERO_RETURN) return size_t{0};
      // A peer that closes without close_notify ends the stream all the same;
      // the framing of the reply says whether anything is missing.
      if (is_unexpected_eof(error, ret)) {
        ERR_clear_error();
        return size_t{0};
      }
      if (Status<StreamError> waited = wait(error, saved_errno, deadline); !waited) return propagate(waited);
    }
  }

  Status<StreamError> write_all(std::string_view data, Deadline deadline) override {
    for (bool first = true; !data.empty(); first = false) {
      if (!first && Clock::now() >= deadline) return fail(StreamError::timeout());
      begin_round(deadline);
      ERR_clear_error();
      errno = 0;
      int ret = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      if (ret > 0) {
        data.remove_prefix(static_cast<size_t>(ret));
        continue;
      }
      int saved_errno = errno;
      int error = SSL_get_error(ssl_.get(), ret);
      if (Status<StreamError> waited = wait(error, saved_errno, deadline); !waited) return waited;
    }
    return Ok{};
  }

 private:
  void begin_round(Deadline deadline) {
    state_.deadline = deadline;
    state_.reads_after_deadline = kReadsAfterDeadline;
  }

  // Waits when OpenSSL asks for it; any other outcome is the stream's failure.
  Status<StreamError> wait(int error, int saved_errno, Deadline deadline) {
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      int poll_error = 0;
      Wait wait = wait_for(socket_, wanted(error), deadline, poll_error);
      if (wait == Wait::TimedOut) return fail(StreamError::timeout());
      if (wait == Wait::Failed) return fail(stream_os_error(poll_error));
      return Ok{};
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return fail(stream_os_error(saved_errno != 0 ? saved_errno : ECONNRESET));
    }
    return fail(StreamError::io_error(IoError::custom(ErrorKind::Other, openssl_error_text("TLS failure"))));
  }

  TlsHandshake handshake_seen() {
    TlsHandshake seen;
    switch (SSL_version(ssl_.get())) {
      case TLS1_VERSION: seen.version = "TLS 1.0"; break;
      case TLS1_1_VERSION: seen.version = "TLS 1.1"; break;
      case TLS1_2_VERSION: seen.version = "TLS 1.2"; break;
      default: seen.version = SSL_get_version(ssl_.get());
    }
    if (Result<CertificateDigest, IoError> digest = peer_digest()) seen.certificate_sha256 = digest.value();
    // What the observer does not get must not linger as the next call's error.
    ERR_clear_error();
    return seen;
  }

  Status<IoError> check_pin(const CertificateDigest& pinned) {
    Result<CertificateDigest, IoError> digest = peer_digest();
    if (!digest) return propagate(digest);
    return check_pinned_digest(std::span(digest.value().data(), digest.value().size()), pinned);
  }

  // The SHA-256 of the leaf certificate as presented (its DER form).
  Result<CertificateDigest, IoError> peer_digest() {
    X509* certificate = SSL_get1_peer_certificate(ssl_.get());
    if (certificate == nullptr) return fail(IoError::custom(ErrorKind::Other, "the server presented no certificate"));
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    X509_free(certificate);
    CertificateDigest digest{};
    unsigned int digest_length = 0;
    bool hashed =
        length > 0 &&
        EVP_Digest(der, static_cast<size_t>(length), digest.data(), &digest_length, EVP_sha256(), nullptr) == 1 &&
        digest_length == digest.size();
    OPENSSL_free(der);
    if (!hashed) {
      return fail(IoError::custom(ErrorKind::Other, openssl_error_text("the server certificate could not be hashed")));
    }
    return digest;
  }

  std::shared_ptr<SystemLayers> layers_;  // outlives the session: declared first
  Socket socket_;
  SocketState state_;  // the socket BIO's, outlives the session: declared before it
  Ssl ssl_;
};

}  // namespace

// OpenSSL's client context, shared by the connector and its streams.
class SystemLayers {
 public:
  explicit SystemLayers(SslContext context) : context_(std::move(context)) {}
  SSL_CTX* context() const { return context_.get(); }

 private:
  SslContext context_;
};

namespace {

Result<std::shared_ptr<SystemLayers>, std::string> build_system_layers() {
  ERR_clear_error();
  SslContext context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail("failed to set up the TLS layer: " + openssl_error_text("no TLS context"));
  bool configured = SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) == 1;
  // The agent may only speak TLS 1.0 or 1.1, which OpenSSL 3 refuses above
  // security level 0; this context alone is lowered. Nothing is verified: the
  // agent's certificate is accepted as presented (or checked against a pin).
  SSL_CTX_set_security_level(context.get(), 0);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record without application data returns to our loop, which sees the deadline.
  SSL_CTX_clear_mode(context.get(), SSL_MODE_AUTO_RETRY);
  // Shared by every connection of the run: it must keep no session to offer
  // the next one, whose handshake is a full one like the first.
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  if (!configured)
    return fail("failed to set up the TLS layer: " + openssl_error_text("TLS versions could not be set"));
  return std::make_shared<SystemLayers>(std::move(context));
}

}  // namespace

// One context for the run, built for the first connector and kept: building
// one costs more than a handshake on loopback, and it holds only settings.
// Never destroyed, so that no exit handler frees it after OpenSSL's own has run.
Result<std::shared_ptr<SystemLayers>, std::string> start_system_layers() {
  static std::mutex building;
  static std::shared_ptr<SystemLayers>* const shared = new std::shared_ptr<SystemLayers>();
  std::lock_guard<std::mutex> lock(building);
  if (*shared) return *shared;
  Result<std::shared_ptr<SystemLayers>, std::string> built = build_system_layers();
  if (built) *shared = built.value();
  return built;
}

Result<std::unique_ptr<ByteStream>, ConnectFailure> start_tls(std::shared_ptr<SystemLayers> layers, Socket socket,
                                                              const Endpoint& endpoint, const ConnectorOptions& options,
                                                              Deadline deadline) {
  ERR_clear_error();
  Ssl ssl(SSL_new(layers->context()));
  if (!ssl) {
    return fail(tls_failure(IoError::custom(ErrorKind::Other, openssl_error_text("TLS session could not be set up"))));
  }
  auto stream = std::make_unique<TlsStream>(std::move(layers), std::move(socket), std::move(ssl));
  if (Status<ConnectFailure> shaken = stream->handshake(endpoint, options, deadline); !shaken) {
    return propagate(shaken);
  }
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace qv
