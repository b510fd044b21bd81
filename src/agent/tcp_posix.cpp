// POSIX: TCP connections to the agent over non-blocking sockets.
#include "agent/tcp_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// Tries recv first and polls only when nothing is waiting, so bytes that have already arrived are
// returned even after the deadline. A result of 0 is the peer's orderly end of stream, not a
// failure.
Result<size_t, StreamError> receive(int fd, char* buffer, size_t size, Deadline deadline) {
  while (true) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_failure(errno));
    int error = 0;
    Wait wait = wait_for(fd, POLLIN, deadline, error);
    if (wait == Wait::TimedOut) return fail(timed_out());
    if (wait == Wait::Failed) return fail(os_failure(error));
  }
}

// Sends until the view is empty: if send takes 6 of 10 bytes, those 6 are dropped from the front
// and the next round offers the last 4. The deadline matters only once the socket's buffer is
// full. A failure does not tell how many bytes had already gone out.
Status<StreamError> send_all(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone is an EPIPE here, never a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_failure(errno));
    int error = 0;
    Wait wait = wait_for(fd, POLLOUT, deadline, error);
    if (wait == Wait::TimedOut) return fail(timed_out());
    if (wait == Wait::Failed) return fail(os_failure(error));
  }
  return Ok{};
}

ConnectFailure connect_failure(IoError cause) { return ConnectFailure{ConnectFailure::Stage::Connect, std::move(cause)}; }

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) override {
    return receive(fd_.get(), buffer, size, deadline);
  }
  Status<StreamError> write_all(std::string_view data, Deadline deadline) override {
    return send_all(fd_.get(), data, deadline);
  }

 private:
  Fd fd_;
};

}  // namespace

Wait wait_for(int fd, short events, Deadline deadline, int& error) {
  while (true) {
    // Rounded up: 0.4 ms cut down to 0 would make poll return at once and the loop spin until the
    // deadline. A past deadline gives a negative count, clamped to 0; one too far off for an int
    // is waited for in several rounds.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    pollfd entry{fd, events, 0};
    int rc = ::poll(&entry, 1, timeout);
    // Ready also covers POLLERR and POLLHUP, which poll reports unasked; the caller learns the
    // error from its next call on the socket.
    if (rc > 0) return Wait::Ready;
    if (rc < 0 && errno != EINTR) {
      error = errno;
      return Wait::Failed;
    }
    if (rc == 0 && Clock::now() >= deadline) return Wait::TimedOut;
  }
}

StreamError timed_out() { return StreamError{true, std::nullopt}; }
StreamError os_failure(int code) { return StreamError{false, IoError::from_os(code)}; }

Result<Fd, ConnectFailure> connect_tcp(const Endpoint& endpoint, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address literal is taken as it is, with no lookup.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string port = std::to_string(endpoint.port);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  // The host is no literal, so it is looked up as a name; AI_ADDRCONFIG leaves out address
  // families this machine has no address for.
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno; other codes get their text from gai_strerror.
    if (rc == EAI_SYSTEM) return fail(connect_failure(IoError::from_os(errno)));
    return fail(connect_failure(
        IoError::custom(ErrorKind::Other, std::string("failed to look up address information: ") + gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  std::optional<IoError> last;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // CLOEXEC: the client program started later must inherit no agent socket.
    Fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol));
    if (fd.get() < 0) {
      last = IoError::from_os(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) == 0) return fd;
    // An interrupted connect carries on in the background just like one in progress, so both go on
    // to the wait below.
    if (errno != EINPROGRESS && errno != EINTR) {
      last = IoError::from_os(errno);
      continue;
    }
    int error = 0;
    Wait wait = wait_for(fd.get(), POLLOUT, deadline, error);
    // All addresses share one deadline, so no time is left for the next one.
    if (wait == Wait::TimedOut) return fail(ConnectFailure{ConnectFailure::Stage::TimedOut, std::nullopt});
    if (wait == Wait::Ready) {
      socklen_t length = sizeof error;
      // Being writable only says that the attempt has ended; SO_ERROR says how, with 0 for
      // connected.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return fd;
    }
    last = IoError::from_os(error);
  }
  return fail(connect_failure(last ? *last : IoError::custom(ErrorKind::Other, "no address to connect to")));
}

// The descriptor must be non-blocking: on a blocking one, recv and send would wait without regard
// to the deadline.
std::unique_ptr<ByteStream> make_tcp_stream(Fd fd) { return std::make_unique<TcpStream>(std::move(fd)); }
