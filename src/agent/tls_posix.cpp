// POSIX: the TLS client of the agent connection, by OpenSSL, over tcp_posix.cpp.
#include <poll.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "agent/tcp_posix.h"
#include "agent/transport_internal.h"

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
  // The errors still queued are dropped too. SSL_get_error consults this thread's queue, so a
  // leftover would distort the verdict on the next SSL call.
  ERR_clear_error();
  return text;
}

bool is_unexpected_eof(int ssl_error, int ret) {
  // A close without close_notify has two shapes: a syscall error with return value 0 and an empty
  // queue, or an SSL error with its own reason code. Both tests only peek, so the caller has to
  // clear the queue once it has handled the end of stream.
  if (ssl_error == SSL_ERROR_SYSCALL && ret == 0 && ERR_peek_error() == 0) return true;
  if (ssl_error == SSL_ERROR_SSL) {
    unsigned long code = ERR_peek_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }
  return false;
}

// The TLS layer's own error, before it is wrapped as the connect failure's cause.
IoError tls_layer_error(int ssl_error, int ret, int saved_errno) {
  // The end-of-stream test comes first because its second shape also sits in the error queue and
  // would otherwise be reported as a general OpenSSL error.
  if (is_unexpected_eof(ssl_error, ret)) {
    ERR_clear_error();
    return handshake_eof();
  }
  // errno counts only when OpenSSL queued nothing itself. With an empty queue and errno 0 the last
  // line falls back to its fixed text.
  if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && saved_errno != 0) return IoError::from_os(saved_errno);
  return IoError::custom(ErrorKind::Other, openssl_error_text("TLS handshake failed"));
}

// Owns both the socket and the SSL session on it. handshake must succeed before read or write_all
// is used; after a failed one the stream is only fit to be destroyed.
class TlsStream final : public ByteStream {
 public:
  TlsStream(Fd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  // The destructor body runs before the members are destroyed, so the session goes while its
  // descriptor is still open. SSL_set_fd leaves closing the descriptor to fd_.
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Status<ConnectFailure> handshake(const Endpoint& endpoint, const ConnectorOptions& options, Deadline deadline) {
    SSL_set_fd(ssl_, fd_.get());
    SSL_set_tlsext_host_name(ssl_, endpoint.host.c_str());
    while (true) {
      // Both error sources are reset before each attempt, so that what SSL_get_error and errno say
      // afterwards belongs to this call alone.
      ERR_clear_error();
      errno = 0;
      int ret = SSL_connect(ssl_);
      if (ret == 1) break;
      // Saved at once, since later library calls may overwrite errno.
      int saved_errno = errno;
      int error = SSL_get_error(ssl_, ret);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        int poll_error = 0;
        // The direction comes from OpenSSL's answer, not from the step under way. After the wait
        // SSL_connect is called again and resumes where it stopped; the one deadline covers all
        // rounds.
        Wait wait = wait_for(fd_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, poll_error);
        if (wait == Wait::TimedOut) return fail(ConnectFailure{ConnectFailure::Stage::TimedOut, std::nullopt});
        if (wait == Wait::Failed) return fail(tls_failure(IoError::from_os(poll_error)));
        continue;
      }
      return fail(tls_failure(tls_layer_error(error, ret, saved_errno)));
    }
    // The certificate is known only once the handshake is done. Checking here still precedes any
    // application data, because open hands out the stream only after this returns Ok.
    if (options.pinned_sha256) {
      if (std::optional<IoError> mismatch = check_pin(*options.pinned_sha256)) return fail(tls_failure(*mismatch));
    }
    return Ok{};
  }

  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) override {
    // SSL_read takes an int, so a larger request is cut to INT_MAX; the caller gets the count
    // actually read and may have to read again.
    int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    while (true) {
      ERR_clear_error();
      errno = 0;
      int ret = SSL_read(ssl_, buffer, chunk);
      if (ret > 0) return static_cast<size_t>(ret);
      int saved_errno = errno;
      int error = SSL_get_error(ssl_, ret);
      // The peer's close_notify is the orderly end, reported as 0 bytes.
      if (error == SSL_ERROR_ZERO_RETURN) return size_t{0};
      // A peer that closes without close_notify ends the stream all the same;
      // the framing of the reply says whether anything is missing.
      if (is_unexpected_eof(error, ret)) {
        ERR_clear_error();
        return size_t{0};
      }
      // A true result means the socket is ready and the same read is tried again. Even a read can
      // wait for writability, when the TLS protocol itself has something to send.
      if (Result<bool, StreamError> waited = wait(error, saved_errno, deadline); !waited) return fail(waited.error());
    }
  }

  Status<StreamError> write_all(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      ERR_clear_error();
      errno = 0;
      // One call may take only part of the data. With 40000 bytes left and 16384 accepted, the
      // view shrinks to 23616 and the loop goes on; when a wait is needed the view stays as it
      // was, so the retry offers the same bytes.
      int ret = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      if (ret > 0) {
        data.remove_prefix(static_cast<size_t>(ret));
        continue;
      }
      int saved_errno = errno;
      int error = SSL_get_error(ssl_, ret);
      if (Result<bool, StreamError> waited = wait(error, saved_errno, deadline); !waited) return fail(waited.error());
    }
    return Ok{};
  }

 private:
  // Waits when OpenSSL asks for it; any other outcome is the stream's failure.
  Result<bool, StreamError> wait(int error, int saved_errno, Deadline deadline) {
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      int poll_error = 0;
      Wait wait = wait_for(fd_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, poll_error);
      if (wait == Wait::TimedOut) return fail(timed_out());
      if (wait == Wait::Failed) return fail(os_failure(poll_error));
      return true;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // A syscall error without an errno means the connection ended underneath, so it is reported
      // as a reset rather than as error 0.
      return fail(saved_errno != 0 ? os_failure(saved_errno) : os_failure(ECONNRESET));
    }
    return fail(StreamError{false, IoError::custom(ErrorKind::Other, openssl_error_text("TLS failure"))});
  }

  std::optional<IoError> check_pin(const std::array<uint8_t, 32>& expected) {
    // This call returns a reference of our own, which has to be freed on every path past the null
    // test.
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (certificate == nullptr) return IoError::custom(ErrorKind::Other, "the server presented no certificate");
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself. The encoding is independent of the
    // certificate, which can be freed at once; a length of 0 or less means failure and skips the
    // hash. The pin thus covers the whole DER certificate, not just its key.
    int length = i2d_X509(certificate, &der);
    X509_free(certificate);
    std::array<uint8_t, 32> digest{};
    unsigned int digest_length = 0;
    bool hashed = length > 0 && EVP_Digest(der, static_cast<size_t>(length), digest.data(), &digest_length,
                                           EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) return IoError::custom(ErrorKind::Other, openssl_error_text("the server certificate could not be hashed"));
    return check_pinned_digest(digest, expected);
  }

  Fd fd_;
  SSL* ssl_;
};

class SystemConnector final : public Connector {
 public:
  SystemConnector(SSL_CTX* context, ConnectorOptions options) : context_(context), options_(std::move(options)) {}
  // Drops only the connector's reference. Each SSL session holds its own on the context, so open
  // streams may outlive the connector.
  ~SystemConnector() override { SSL_CTX_free(context_); }
  SystemConnector(const SystemConnector&) = delete;
  SystemConnector& operator=(const SystemConnector&) = delete;

  Result<std::unique_ptr<ByteStream>, ConnectFailure> open(const Endpoint& endpoint, Deadline deadline) override {
    Result<Fd, ConnectFailure> connected = connect_tcp(endpoint, deadline);
    if (!connected) return fail(std::move(connected.error()));
    // Before any byte goes out: an impostor must not even see the TLS hello.
    if (options_.service_owner_refusal && !peer_owned_by_root(connected.value().get())) {
      return fail(owner_refused(*options_.service_owner_refusal));
    }
    if (!endpoint.tls) return make_tcp_stream(std::move(connected.value()));

    ERR_clear_error();
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) {
      return fail(tls_failure(IoError::custom(ErrorKind::Other, openssl_error_text("TLS session could not be set up"))));
    }
    // From here the stream owns socket and session, so a failed handshake releases both when it
    // returns.
    auto stream = std::make_unique<TlsStream>(std::move(connected.value()), ssl);
    if (Status<ConnectFailure> shaken = stream->handshake(endpoint, options_, deadline); !shaken) {
      return fail(std::move(shaken.error()));
    }
    return std::unique_ptr<ByteStream>(std::move(stream));
  }

 private:
  SSL_CTX* context_;
  ConnectorOptions options_;
};

}  // namespace

Result<std::unique_ptr<Connector>, std::string> make_system_connector(const ConnectorOptions& options) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return fail("failed to set up the TLS layer: " + openssl_error_text("no TLS context"));
  // TLS 1.0 to 1.2 are offered. The outcome is kept and tested after the other settings, so there
  // is a single failure exit.
  bool configured = SSL_CTX_set_min_proto_version(context, TLS1_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1;
  // The agent may only speak TLS 1.0 or 1.1, which OpenSSL 3 refuses above
  // security level 0; this context alone is lowered. Nothing is verified: the
  // agent's certificate is accepted as presented (or checked against a pin).
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // Partial writes let SSL_write report progress before all data is out, which write_all's loop
  // relies on. The second mode lets a retry pass the same bytes from another address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!configured) {
    std::string text = openssl_error_text("TLS versions could not be set");
    SSL_CTX_free(context);
    return fail("failed to set up the TLS layer: " + text);
  }
  // The connector takes over the context and keeps its own copy of the options.
  return std::unique_ptr<Connector>(std::make_unique<SystemConnector>(context, options));
}
