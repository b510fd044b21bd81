// Windows: the TLS client of the agent connection, by SChannel through SSPI, over tcp_win32.cpp.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <schannel.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/system_library_win32.h"
#include "base/wide.h"
#include "transport/transport_internal.h"

namespace qv {

namespace {

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr size_t kReadChunk = 16 * 1024 + 512;
constexpr unsigned char kAlertRecord = 21;  // TLS record content type
// Records in a row that decrypt to no application data (empty ones, warning
// alerts, renegotiation requests) before the stream gives up, as OpenSSL does
// with empty records. DecryptMessage takes one record per call, so without a
// count of our own no such cap applies.
constexpr int kMaxRecordsWithoutData = 32;

// Windows rejects a reply that is not TLS at all (a plain-HTTP server) as
// SEC_E_INVALID_TOKEN at once; wine's SSPI instead waits for the record length
// that the text seems to announce. `bytes` starts at a record boundary.
bool looks_like_tls_record(std::string_view bytes) {
  if (bytes.empty()) return true;
  unsigned char type = static_cast<unsigned char>(bytes[0]);
  if (type < 20 || type > 23) return false;
  return bytes.size() < 2 || bytes[1] == 3;
}

IoError security_error(SECURITY_STATUS status) { return IoError::from_os(static_cast<int32_t>(status)); }

}  // namespace

// WinSock and the client credentials of the TLS layer, with the system
// functions they are used with; shared by the connector and every stream it
// opened, so whichever is released last cleans them up.
class SystemLayers {
 public:
  // The failure is the construction text of the client.
  static Result<std::shared_ptr<SystemLayers>, std::string> start() {
    auto layers = std::make_shared<SystemLayers>();
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) return fail("failed to start WinSock: " + IoError::from_os(rc).display());
    layers->winsock_started_ = true;
    Result<const SystemFunctions*, SystemLibraryError> functions = system_functions();
    if (!functions) {
      return fail("failed to load " + functions.error().what + " from the system folder: " +
                  IoError::from_os(static_cast<int32_t>(functions.error().os_error)).display());
    }
    layers->system_ = functions.value();
    // The whole SSPI dispatch table at once, instead of a lookup per function.
    layers->sspi_ = layers->system_->InitSecurityInterfaceW();
    if (!layers->sspi_) return fail(std::string("failed to set up the TLS credentials: no SSPI table"));

    // A credential of this connector's own, never one for the run: SChannel
    // keeps a client's sessions with its credential and would resume the info
    // exchange's session in the close exchange.
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT;
    // The agent's certificate is accepted as presented and we have none of our own.
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_IGNORE_NO_REVOCATION_CHECK |
                   SCH_CRED_IGNORE_REVOCATION_OFFLINE;
    TimeStamp expiry;
    SECURITY_STATUS status =
        layers->sspi_->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                 nullptr, &cred, nullptr, nullptr, &layers->handle_, &expiry);
    if (status != SEC_E_OK) {
      return fail("failed to set up the TLS credentials: " + security_error(status).display());
    }
    layers->acquired_ = true;
    return layers;
  }

  SystemLayers() = default;
  SystemLayers(const SystemLayers&) = delete;
  SystemLayers& operator=(const SystemLayers&) = delete;
  ~SystemLayers() {
    if (acquired_) sspi_->FreeCredentialsHandle(&handle_);
    if (winsock_started_) WSACleanup();
  }

  CredHandle* handle() { return &handle_; }
  const SecurityFunctionTableW& sspi() const { return *sspi_; }
  const SystemFunctions& system() const { return *system_; }

 private:
  bool winsock_started_ = false;
  const SystemFunctions* system_ = nullptr;
  PSecurityFunctionTableW sspi_ = nullptr;
  bool acquired_ = false;
  CredHandle handle_{};
};

namespace {

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::shared_ptr<SystemLayers> layers, Socket socket, std::wstring target)
      : layers_(std::move(layers)), socket_(std::move(socket)), target_(std::move(target)) {}

  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  ~TlsStream() override {
    if (!have_context_) return;
    if (established_) send_close_notify();
    layers_->sspi().DeleteSecurityContext(&context_);
  }

  // The handshake, then the checks that need the finished context. The inner
  // error of a Tls failure is what SChannel or the socket reported.
  Status<ConnectFailure> establish(const ConnectorOptions& options, Deadline deadline) {
    Status<StreamError> shaken = handshake(deadline);
    if (!shaken) {
      if (shaken.error().timed_out()) return fail(ConnectFailure{ConnectFailure::Stage::TimedOut, std::nullopt});
      return fail(tls_failure(shaken.error().error()));
    }
    if (options.on_handshake) options.on_handshake(handshake_seen());
    if (options.pinned_sha256) {
      Status<IoError> pinned = check_pin(*options.pinned_sha256);
      if (!pinned) return fail(tls_failure(pinned.error()));
    }
    if (Status<IoError> sized = query_sizes(); !sized) return fail(tls_failure(sized.error()));
    established_ = true;
    return Ok{};
  }

  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) override {
    if (size == 0) return size_t{0};
    // The first socket read runs even past the deadline, as the poll for bytes
    // already received; every later one checks the deadline first, since a
    // peer that always has records ready never lets the wait time out.
    for (bool first_read = true;;) {
      if (plain_offset_ < plain_.size()) {
        size_t count = std::min(size, plain_.size() - plain_offset_);
        std::memcpy(buffer, plain_.data() + plain_offset_, count);
        plain_offset_ += count;
        return count;
      }
      plain_.clear();
      plain_offset_ = 0;
      if (ended_) return size_t{0};

      bool need_more = incoming_.empty();
      if (!need_more) {
        Result<bool, StreamError> decrypted = decrypt(deadline);
        if (!decrypted) return propagate(decrypted);
        need_more = !decrypted.value();
      }
      if (need_more && !ended_) {
        if (!first_read && Clock::now() >= deadline) return fail(StreamError::timeout());
        first_read = false;
        Result<bool, StreamError> more = receive_more(deadline);
        if (!more) return propagate(more);
        // A TCP close without close_notify also ends the stream; the HTTP
        // framing above tells whether the reply was complete.
        if (!more.value()) ended_ = true;
      }
    }
  }

  Status<StreamError> write_all(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      size_t count = std::min<size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + count + sizes_.cbTrailer, '\0');
      char* base = record.data();
      std::memcpy(base + sizes_.cbHeader, data.data(), count);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, base},
          {static_cast<unsigned long>(count), SECBUFFER_DATA, base + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, base + sizes_.cbHeader + count},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = layers_->sspi().EncryptMessage(&context_, 0, &description, 0);
      if (status != SEC_E_OK) return fail(StreamError::io_error(security_error(status)));
      // The trailer may come out shorter than its maximum; the three parts stay contiguous.
      size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (Status<StreamError> sent = send_all(socket_, std::string_view(base, total), deadline); !sent) {
        return sent;
      }
      data.remove_prefix(count);
    }
    return Ok{};
  }

 private:
  // Appends what the socket has to `incoming_`; false at the peer's TCP close.
  Result<bool, StreamError> receive_more(Deadline deadline) {
    size_t used = incoming_.size();
    incoming_.resize(used + kReadChunk);
    Result<size_t, StreamError> got = receive(socket_, incoming_.data() + used, kReadChunk, deadline);
    incoming_.resize(used + (got ? got.value() : 0));
    if (!got) return propagate(got);
    return got.value() != 0;
  }

  // Keeps the bytes a call left unconsumed (SECBUFFER_EXTRA) at the front of
  // `incoming_`; without such a buffer everything was consumed.
  void keep_extra(const SecBuffer& buffer) {
    if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0 && buffer.cbBuffer <= incoming_.size()) {
      incoming_.erase(0, incoming_.size() - buffer.cbBuffer);
    } else {
      incoming_.clear();
    }
  }

  // Drives InitializeSecurityContextW to a finished handshake: the first one,
  // or one the server asked for again. A StreamError's error is the inner cause.
  Status<StreamError> handshake(Deadline deadline, bool renegotiating = false) {
    DWORD request = kContextRequest;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    if (!have_context_) {
      Status<StreamError> first = step(nullptr, request, status, deadline);
      if (!first) return first;
      if (status != SEC_I_CONTINUE_NEEDED) return fail(StreamError::io_error(security_error(status)));
    }
    // A renegotiation starts from what DecryptMessage left over, even nothing.
    bool need_read = !renegotiating;
    for (;;) {
      if (need_read) {
        // Checked before each read: a peer that keeps sending never lets the wait time out.
        if (Clock::now() >= deadline) return fail(StreamError::timeout());
        Result<bool, StreamError> more = receive_more(deadline);
        if (!more) return propagate(more);
        if (!more.value()) {
          return fail(StreamError::io_error(handshake_eof()));
        }
      }
      if (!looks_like_tls_record(incoming_)) return fail(StreamError::io_error(security_error(SEC_E_INVALID_TOKEN)));
      SecBuffer input[2] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 2, input};
      size_t produced = 0;
      Status<StreamError> sent = step(&description, request, status, deadline, &produced);
      if (!sent) return sent;
      if (renegotiating && status == SEC_E_INCOMPLETE_MESSAGE && produced == 0) {
        // The server waits for our hello, and the package wrote none: wine's
        // SSPI wants a record from the server first. Waiting would only end
        // at the deadline.
        return fail(StreamError::io_error(security_error(status)));
      }
      renegotiating = false;
      need_read = true;
      if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && !(request & ISC_REQ_USE_SUPPLIED_CREDS)) {
        // The server asks for a client certificate; go on without one, with the same input.
        request |= ISC_REQ_USE_SUPPLIED_CREDS;
        status = SEC_I_CONTINUE_NEEDED;
        need_read = false;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        return fail(StreamError::io_error(security_error(status)));
      }
      keep_extra(input[1]);
      if (status == SEC_E_OK) return Ok{};
      need_read = incoming_.empty();
    }
  }

  // One InitializeSecurityContextW call; sends the token it produced, also the
  // alert that comes with a failure, and tells its size in `produced`.
  Status<StreamError> step(SecBufferDesc* input, DWORD request, SECURITY_STATUS& status, Deadline deadline,
                           size_t* produced = nullptr) {
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    status = layers_->sspi().InitializeSecurityContextW(layers_->handle(), have_context_ ? &context_ : nullptr,
                                                        target_.data(), request, 0, 0, input, 0, &context_, &output,
                                                        &attributes, nullptr);
    if (!have_context_ && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) have_context_ = true;
    Status<StreamError> sent = Ok{};
    if (produced) *produced = token.pvBuffer ? token.cbBuffer : 0;
    if (token.pvBuffer && token.cbBuffer > 0) {
      bool send_it = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                     (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR));
      if (send_it) {
        sent = send_all(socket_, std::string_view(static_cast<char*>(token.pvBuffer), token.cbBuffer), deadline);
        // The alert of a failed handshake is a courtesy; its status is what counts.
        if (FAILED(status)) sent = Ok{};
      }
      layers_->sspi().FreeContextBuffer(token.pvBuffer);
    }
    return sent;
  }

  TlsHandshake handshake_seen() {
    TlsHandshake seen;
    SecPkgContext_ConnectionInfo connection{};
    if (layers_->sspi().QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
      if (connection.dwProtocol & SP_PROT_TLS1_0_CLIENT) seen.version = "TLS 1.0";
      if (connection.dwProtocol & SP_PROT_TLS1_1_CLIENT) seen.version = "TLS 1.1";
      if (connection.dwProtocol & SP_PROT_TLS1_2_CLIENT) seen.version = "TLS 1.2";
    }
    if (seen.version.empty()) seen.version = "unknown";
    if (Result<CertificateDigest, IoError> digest = peer_digest()) seen.certificate_sha256 = digest.value();
    return seen;
  }

  Status<IoError> check_pin(const CertificateDigest& pinned) {
    Result<CertificateDigest, IoError> digest = peer_digest();
    if (!digest) return propagate(digest);
    return check_pinned_digest(std::span(digest.value().data(), digest.value().size()), pinned);
  }

  // The SHA-256 of the leaf certificate as presented (its encoded form).
  Result<CertificateDigest, IoError> peer_digest() {
    PCCERT_CONTEXT certificate = nullptr;
    SECURITY_STATUS status =
        layers_->sspi().QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (status != SEC_E_OK) return fail(security_error(status));
    CertificateDigest digest{};
    DWORD length = digest.size();
    BOOL hashed =
        layers_->system().CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, certificate->pbCertEncoded,
                                                certificate->cbCertEncoded, digest.data(), &length);
    int32_t error = hashed ? 0 : static_cast<int32_t>(GetLastError());
    layers_->system().CertFreeCertificateContext(certificate);
    if (!hashed) return fail(IoError::from_os(error));
    if (length != digest.size())
      return fail(IoError::custom(ErrorKind::Other, "the server certificate could not be hashed"));
    return digest;
  }

  Status<IoError> query_sizes() {
    SECURITY_STATUS status = layers_->sspi().QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) return fail(security_error(status));
    return Ok{};
  }

  // Decrypts the records held in `incoming_` into `plain_`. False when a whole
  // record has not arrived yet.
  Result<bool, StreamError> decrypt(Deadline deadline) {
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    // DecryptMessage takes one record per call; its header is in the clear.
    bool alert_record = static_cast<unsigned char>(incoming_[0]) == kAlertRecord;
    SECURITY_STATUS status = layers_->sspi().DecryptMessage(&context_, &description, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
      return fail(StreamError::io_error(security_error(status)));
    }
    // Decryption happens in place, so the plaintext is copied out before the
    // leftover record bytes are moved to the front.
    SecBuffer* extra = nullptr;
    for (SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        plain_.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
      }
      if (buffer.BufferType == SECBUFFER_EXTRA) extra = &buffer;
    }
    if (extra) {
      keep_extra(*extra);
    } else {
      incoming_.clear();
    }
    // Wine's SSPI reports the peer's close_notify as an alert record decrypted
    // to nothing, where Windows returns SEC_I_CONTEXT_EXPIRED.
    if (status == SEC_E_OK && alert_record && plain_.empty()) status = SEC_I_CONTEXT_EXPIRED;
    if (!plain_.empty()) {
      records_without_data_ = 0;
    } else if (status != SEC_I_CONTEXT_EXPIRED && ++records_without_data_ > kMaxRecordsWithoutData) {
      return fail(StreamError::io_error(security_error(SEC_E_ILLEGAL_MESSAGE)));
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {
      // close_notify: the peer has ended the stream; ours follows on release.
      ended_ = true;
    } else if (status == SEC_I_RENEGOTIATE) {
      Status<StreamError> again = handshake(deadline, true);
      if (!again) {
        established_ = false;
        if (again.error().timed_out()) return propagate(again);
        return fail(StreamError::io_error(renegotiation_error(again.error().error())));
      }
      if (Status<IoError> sized = query_sizes(); !sized) return fail(StreamError::io_error(sized.error()));
    }
    return true;
  }

  static IoError renegotiation_error(const IoError& inner) {
    return IoError::custom(ErrorKind::Other,
                           ErrorPayload{"TLS renegotiation failed: " + inner.display(), inner.diagnostic()});
  }

  void send_close_notify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc control_description{SECBUFFER_VERSION, 1, &control};
    if (layers_->sspi().ApplyControlToken(&context_, &control_description) != SEC_E_OK) return;
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    SECURITY_STATUS status =
        layers_->sspi().InitializeSecurityContextW(layers_->handle(), &context_, target_.data(), kContextRequest, 0, 0,
                                                   nullptr, 0, nullptr, &output, &attributes, nullptr);
    if (token.pvBuffer) {
      // One non-blocking attempt: the alert is tiny, and a release must not wait.
      if (!FAILED(status) && token.cbBuffer > 0) {
        send(static_cast<SOCKET>(socket_.get()), static_cast<const char*>(token.pvBuffer),
             static_cast<int>(token.cbBuffer), 0);
      }
      layers_->sspi().FreeContextBuffer(token.pvBuffer);
    }
  }

  std::shared_ptr<SystemLayers> layers_;  // outlives the context and the socket: declared first
  Socket socket_;
  std::wstring target_;  // server name sent in the handshake
  CtxtHandle context_{};
  bool have_context_ = false;
  bool established_ = false;  // a close_notify is due on release
  bool ended_ = false;
  int records_without_data_ = 0;
  SecPkgContext_StreamSizes sizes_{};
  std::string incoming_;  // received ciphertext not yet consumed
  std::string plain_;     // decrypted bytes not yet handed out
  size_t plain_offset_ = 0;
};

}  // namespace

Result<std::shared_ptr<SystemLayers>, std::string> start_system_layers() { return SystemLayers::start(); }

Result<std::unique_ptr<ByteStream>, ConnectFailure> start_tls(std::shared_ptr<SystemLayers> layers, Socket socket,
                                                              const Endpoint& endpoint, const ConnectorOptions& options,
                                                              Deadline deadline) {
  auto stream = std::make_unique<TlsStream>(std::move(layers), std::move(socket), to_wide(endpoint.host));
  if (Status<ConnectFailure> established = stream->establish(options, deadline); !established) {
    return propagate(established);
  }
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace qv
