// POSIX transport against real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "transport/transport.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

// A loopback listener whose one connection is handled by `serve` on a thread.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void serve(std::function<void(int)> handler) {
    thread_ = std::thread([this, handler] {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      handler(client);
      ::close(client);
    });
  }
  void close_now() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::unique_ptr<Connector> system_connector(ConnectorOptions options = {}) {
  Result<std::unique_ptr<Connector>, std::string> connector = make_system_connector(options);
  EXPECT_TRUE(connector.ok());
  return connector ? std::move(connector.value()) : nullptr;
}

TEST(PosixTransport, RefusedConnectionIsConnectionRefusedAtOnce) {
  Listener listener;
  uint16_t port = listener.port();
  listener.close_now();
  Clock::time_point start = Clock::now();
  auto opened = system_connector()->open(Endpoint{"127.0.0.1", port, true}, start + 30s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().stage, ConnectFailure::Stage::Connect);
  ASSERT_TRUE(opened.error().cause.has_value());
  EXPECT_EQ(opened.error().cause->kind(), ErrorKind::ConnectionRefused);
  EXPECT_EQ(opened.error().cause->os_code(), ECONNREFUSED);
  // An open that waited would take the whole deadline.
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(PosixTransport, PeerClosingDuringHandshakeIsUnexpectedEof) {
  Listener listener;
  // The hello is read first: closing with it unread would reset the connection.
  listener.serve([](int client) {
    char buffer[4096];
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    (void)got;
  });
  auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().stage, ConnectFailure::Stage::Tls);
  ASSERT_TRUE(opened.error().cause.has_value());
  EXPECT_EQ(opened.error().cause->kind(), ErrorKind::Other);
  EXPECT_EQ(opened.error().cause->display(), "unexpected EOF during handshake");
  EXPECT_EQ(
      opened.error().cause->diagnostic(),
      "Custom { kind: Other, error: Custom { kind: UnexpectedEof, error: \"unexpected EOF during handshake\" } }");
}

TEST(PosixTransport, PlainHttpServerFailsTheHandshake) {
  Listener listener;
  listener.serve([](int client) {
    char buffer[4096];
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    (void)got;
    const char reply[] = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
    ssize_t sent = ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
    (void)sent;
  });
  auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().stage, ConnectFailure::Stage::Tls);
  ASSERT_TRUE(opened.error().cause.has_value());
  EXPECT_EQ(opened.error().cause->kind(), ErrorKind::Other);
  EXPECT_NE(opened.error().cause->display().find("SSL routines"), std::string::npos) << opened.error().cause->display();
}

TEST(PosixTransport, SilentPeerTimesOutTheHandshake) {
  Listener listener;
  // Reads the hello and never answers, until the client has gone: however
  // late the client runs, the peer is still there at its deadline.
  listener.serve([](int client) {
    char buffer[4096];
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  });
  auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 150ms);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().stage, ConnectFailure::Stage::TimedOut);
}

// HelloRequests, which a client skips while it waits for the server's hello,
// one a record, in the clear: the client takes longer over each than this
// sender. For `seconds`, or until the client goes.
void flood_hello_requests(int client, std::chrono::seconds seconds) {
  std::string records;
  for (int i = 0; i < 65536; ++i) records += std::string("\x16\x03\x03\x00\x04\x00\x00\x00\x00", 9);
  Clock::time_point end = Clock::now() + seconds;
  while (Clock::now() < end && ::send(client, records.data(), records.size(), MSG_NOSIGNAL) > 0) {
  }
}

TEST(PosixTransport, HandshakeTimesOutWhileThePeerNeverStopsSending) {
  Listener listener;
  constexpr std::chrono::seconds kFlood = 5s;
  listener.serve([&](int client) { flood_hello_requests(client, kFlood); });
  Clock::time_point start = Clock::now();
  auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), true}, start + 300ms);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().stage, ConnectFailure::Stage::TimedOut);
  // Ended by its deadline while the flood went on, not by the flood's end.
  EXPECT_LT(Clock::now() - start, kFlood);
}

// A TLS server with a fresh self-signed certificate, for the successful path.
class TlsServer {
 public:
  TlsServer() {
    key_ = EVP_EC_gen("P-256");
    certificate_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), -60);  // expired: must not matter
    X509_set_pubkey(certificate_, key_);
    X509_NAME* name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("elsewhere"), -1, -1,
                               0);
    X509_set_issuer_name(certificate_, name);
    X509_sign(certificate_, key_, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, certificate_);
    SSL_CTX_use_PrivateKey(context_, key_);
  }
  ~TlsServer() {
    SSL_CTX_free(context_);
    X509_free(certificate_);
    EVP_PKEY_free(key_);
  }
  std::array<uint8_t, 32> digest() const {
    std::array<uint8_t, 32> out{};
    unsigned int length = 0;
    X509_digest(certificate_, EVP_sha256(), out.data(), &length);
    return out;
  }
  // Accepts one connection, echoes the first request line's bytes back as the reply.
  void answer(Listener& listener, int max_version) {
    SSL_CTX_set_max_proto_version(context_, max_version);
    SSL_CTX_set_security_level(context_, 0);
    listener.serve([this](int client) {
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        version = SSL_get_version(ssl);
        char buffer[1024];
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got > 0) SSL_write(ssl, buffer, got);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    });
  }

  // From now on each ClientHello is noted in `hellos`.
  void note_hellos() { SSL_CTX_set_client_hello_cb(context_, note_hello, this); }

  // Accepts one connection and hands the finished session to `handler`.
  void handle(Listener& listener, std::function<void(SSL*)> handler) {
    listener.serve([this, handler](int client) {
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) handler(ssl);
      SSL_free(ssl);
    });
  }

  std::string version;
  struct Hello {
    size_t session_id_length = 0;
    size_t ticket_length = 0;  // of the session ticket extension; 0 asks for a new ticket
  };
  std::vector<Hello> hellos;

 private:
  static int note_hello(SSL* ssl, int*, void* arg) {
    Hello hello;
    const unsigned char* data = nullptr;
    hello.session_id_length = SSL_client_hello_get0_session_id(ssl, &data);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &hello.ticket_length) != 1) {
      hello.ticket_length = 0;
    }
    static_cast<TlsServer*>(arg)->hellos.push_back(hello);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  SSL_CTX* context_ = nullptr;
};

std::string exchange(ByteStream& stream, std::string_view request) {
  Deadline deadline = Clock::now() + 10s;
  EXPECT_TRUE(stream.write_all(request, deadline).ok());
  std::string reply;
  char buffer[256];
  while (true) {
    Result<size_t, StreamError> got = stream.read(buffer, sizeof buffer, deadline);
    if (!got || got.value() == 0) break;
    reply.append(buffer, got.value());
  }
  return reply;
}

TEST(PosixTransport, TlsWithAnyCertificateAndOldVersions) {
  for (int version : {TLS1_2_VERSION, TLS1_VERSION}) {
    TlsServer server;
    Listener listener;
    server.answer(listener, version);
    auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
    ASSERT_TRUE(opened.ok()) << (opened.error().cause ? opened.error().cause->display() : "timed out");
    EXPECT_EQ(exchange(*opened.value(), "ping"), "ping");
    EXPECT_EQ(server.version, version == TLS1_VERSION ? "TLSv1" : "TLSv1.2");
  }
}

// Two connectors, as the two exchanges of a run build them, to a server that
// keeps sessions and issues tickets (OpenSSL's defaults): the second
// handshake is a full one, offering neither the first's session id nor its ticket.
TEST(PosixTransport, NoSessionCarriesOverToTheNextConnector) {
  TlsServer server;
  server.note_hellos();
  std::vector<bool> resumed;
  for (int exchange_number = 0; exchange_number < 2; ++exchange_number) {
    Listener listener;
    server.handle(listener, [&resumed](SSL* ssl) {
      resumed.push_back(SSL_session_reused(ssl) == 1);
      char buffer[64];
      int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got > 0) SSL_write(ssl, buffer, got);
      SSL_shutdown(ssl);
    });
    auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(exchange(*opened.value(), "ping"), "ping");
  }
  EXPECT_EQ(resumed, (std::vector<bool>{false, false}));
  ASSERT_EQ(server.hellos.size(), 2u);
  for (const TlsServer::Hello& hello : server.hellos) {
    EXPECT_EQ(hello.session_id_length, 0u);
    EXPECT_EQ(hello.ticket_length, 0u);
  }
}

TEST(PosixTransport, PinnedCertificate) {
  TlsServer server;
  {
    Listener listener;
    server.answer(listener, TLS1_2_VERSION);
    auto opened =
        system_connector({server.digest()})->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(exchange(*opened.value(), "pinned"), "pinned");
  }
  Listener listener;
  server.answer(listener, TLS1_2_VERSION);
  std::array<uint8_t, 32> other = server.digest();
  other[0] ^= 1;
  auto opened = system_connector({other})->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().stage, ConnectFailure::Stage::Tls);
  EXPECT_EQ(opened.error().cause->display(), "the server certificate does not match the pinned SHA-256 digest");
}

// The observer sees each finished handshake, also the one a pin then refuses,
// so that the refused certificate can be named.
TEST(PosixTransport, HandshakeObserverSeesVersionAndCertificateBeforeThePin) {
  struct Case {
    int max_version;
    bool pin_matches;
    std::string_view version;
  };
  for (const Case& c : {Case{TLS1_2_VERSION, true, "TLS 1.2"}, Case{TLS1_1_VERSION, false, "TLS 1.1"},
                        Case{TLS1_VERSION, false, "TLS 1.0"}}) {
    SCOPED_TRACE(c.version);
    TlsServer server;
    Listener listener;
    server.answer(listener, c.max_version);
    std::array<uint8_t, 32> pin = server.digest();
    if (!c.pin_matches) pin[31] ^= 0x80;
    std::vector<TlsHandshake> seen;
    ConnectorOptions options{pin};
    options.on_handshake = [&seen](const TlsHandshake& handshake) { seen.push_back(handshake); };
    auto opened = system_connector(options)->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
    EXPECT_EQ(opened.ok(), c.pin_matches);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].version, c.version);
    EXPECT_EQ(seen[0].certificate_sha256, server.digest());
  }
}

TEST(PosixTransport, PlainTcpAndPollWithPassedDeadline) {
  Listener listener;
  listener.serve([](int client) {
    char buffer[64];
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got > 0) got = ::send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
  });
  auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), false}, Clock::now() + 10s);
  ASSERT_TRUE(opened.ok());
  char buffer[8];
  Result<size_t, StreamError> polled = opened.value()->read(buffer, sizeof buffer, Clock::now());
  ASSERT_FALSE(polled.ok());
  EXPECT_TRUE(polled.error().timed_out());
  EXPECT_EQ(exchange(*opened.value(), "tcp"), "tcp");
}

// A read whose deadline has passed looks once: it returns what has arrived,
// else it times out at once.
TEST(PosixTransport, TlsReadWithPassedDeadlineLooksOnce) {
  for (bool greets : {true, false}) {
    TlsServer server;
    Listener listener;
    // The server holds the connection silent for kHold at most: a read that
    // waited would end only then.
    constexpr std::chrono::seconds kHold = 5s;
    std::atomic<bool> done{false};
    std::atomic<bool> greeted{false};
    server.handle(listener, [&](SSL* ssl) {
      if (greets) SSL_write(ssl, "early", 5);
      greeted = true;
      Clock::time_point until = Clock::now() + kHold;
      while (!done && Clock::now() < until) std::this_thread::sleep_for(10ms);
    });
    auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
    ASSERT_TRUE(opened.ok());
    while (!greeted) std::this_thread::sleep_for(1ms);
    char buffer[16];
    auto look = [&] {
      Clock::time_point start = Clock::now();
      Result<size_t, StreamError> got = opened.value()->read(buffer, sizeof buffer, start);
      EXPECT_LT(Clock::now() - start, kHold);
      return got;
    };
    Result<size_t, StreamError> polled = look();
    // On a busy machine the written record may still be on its way through
    // loopback: look again, each look at once, until it has arrived.
    Clock::time_point until = Clock::now() + kHold;
    while (greets && !polled.ok() && polled.error().timed_out() && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      polled = look();
    }
    if (greets) {
      ASSERT_TRUE(polled.ok());
      EXPECT_EQ(std::string(buffer, polled.value()), "early");
    } else {
      ASSERT_FALSE(polled.ok());
      EXPECT_TRUE(polled.error().timed_out());
    }
    done = true;
  }
}

// In a child running as nobody: listens on loopback, writes its port to
// `report`, accepts one connection and, once the peer has closed it, writes
// how many bytes came in. A socket's owner is the user who made it.
[[noreturn]] void listen_as_nobody(int report) {
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::_exit(3);
  }
  uint16_t port = ntohs(address.sin_port);
  if (::write(report, &port, sizeof port) != sizeof port) ::_exit(4);
  int client = ::accept(fd, nullptr, nullptr);
  int64_t received = 0;
  char buffer[4096];
  pollfd entry{client, POLLIN, 0};
  while (::poll(&entry, 1, 10000) > 0) {
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received += got;
  }
  if (::write(report, &received, sizeof received) != sizeof received) ::_exit(5);
  ::_exit(0);
}

TEST(PosixTransport, ServiceOwnerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listeners of root and of another user";
  ConnectorOptions options;
  options.require_service_owner = true;

  // This process's own listener is root's: the handshake goes ahead.
  {
    TlsServer server;
    Listener listener;
    server.answer(listener, TLS1_2_VERSION);
    auto opened = system_connector(options)->open(Endpoint{"127.0.0.1", listener.port(), true}, Clock::now() + 10s);
    ASSERT_TRUE(opened.ok()) << opened.error().cause->display();
    EXPECT_EQ(exchange(*opened.value(), "root"), "root");
  }

  // Nobody's listener is refused before the TLS hello, for plain HTTP before the request.
  for (bool tls : {true, false}) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      listen_as_nobody(report[1]);
    }
    ::close(report[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    {
      auto opened = system_connector(options)->open(Endpoint{"127.0.0.1", port, tls}, Clock::now() + 10s);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().stage, ConnectFailure::Stage::Owner);
      ASSERT_TRUE(opened.error().cause.has_value());
      EXPECT_EQ(opened.error().cause->kind(), ErrorKind::PermissionDenied);
    }
    int64_t received = -1;
    EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0) << (tls ? "tls" : "plain");
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
}

std::set<int> open_sockets() {
  std::set<int> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (dirent* entry = ::readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (entry->d_name[0] == '.' || fd == ::dirfd(fds) || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    found.insert(fd);
  }
  ::closedir(fds);
  return found;
}

TEST(PosixTransport, AgentSocketsAreCloseOnExec) {
  Listener listener;
  listener.serve([](int client) {
    char buffer[8];
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    (void)got;
  });
  // Sockets this process got from its parent are none of the launcher's doing.
  const std::set<int> inherited = open_sockets();
  auto opened = system_connector()->open(Endpoint{"127.0.0.1", listener.port(), false}, Clock::now() + 10s);
  ASSERT_TRUE(opened.ok());
  int sockets = 0;
  for (int fd : open_sockets()) {
    if (inherited.count(fd) != 0) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 1);
  EXPECT_TRUE(opened.value()->write_all("x", Clock::now() + 10s).ok());
}

}  // namespace

}  // namespace qv
