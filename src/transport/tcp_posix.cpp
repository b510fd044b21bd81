// POSIX: TCP connections to the agent over non-blocking sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "transport/transport_internal.h"

namespace qv {

namespace {

int fd(const Socket& socket) { return static_cast<int>(socket.get()); }

ConnectFailure connect_failure(IoError cause) {
  return ConnectFailure{ConnectFailure::Stage::Connect, std::move(cause)};
}

}  // namespace

void SocketTraits::close(Handle socket) noexcept { ::close(static_cast<int>(socket)); }

// Ready only means that poll reported something, which includes an error or a hang-up; the caller
// learns which from its next call on the socket. `error` is written only when Failed is returned.
Wait wait_for(const Socket& socket, Want want, Deadline deadline, int& error) {
  const short events = want == Want::Read ? POLLIN : POLLOUT;
  while (true) {
    // Past the deadline a ready descriptor is no reason to go on: a peer that
    // always has bytes ready would never be timed out.
    if (Clock::now() >= deadline) return Wait::TimedOut;
    // Rounded up: with 0.4 ms left, rounding down would give poll a zero timeout and spin until
    // the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait forever, hence the lower bound. A wait longer than
    // INT_MAX milliseconds just takes another turn of the loop.
    int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    pollfd entry{fd(socket), events, 0};
    int rc = ::poll(&entry, 1, timeout);
    if (rc > 0) return Wait::Ready;
    // A poll that timed out or was interrupted goes round again, and the check at the top decides
    // whether time is up.
    if (rc < 0 && errno != EINTR) {
      error = errno;
      return Wait::Failed;
    }
  }
}

// Reads first and waits only when nothing is there, so bytes already received are returned even
// past the deadline. It returns after one successful recv, possibly with fewer than size bytes; 0
// means that the peer has closed its side.
Result<size_t, StreamError> receive(const Socket& socket, char* buffer, size_t size, Deadline deadline) {
  while (true) {
    ssize_t n = ::recv(fd(socket), buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(stream_os_error(errno));
    int error = 0;
    Wait wait = wait_for(socket, Want::Read, deadline, error);
    if (wait == Wait::TimedOut) return fail(StreamError::timeout());
    if (wait == Wait::Failed) return fail(stream_os_error(error));
  }
}

// The deadline covers the whole of data, not each piece, and is looked at only when the socket's
// send buffer is full. After a failure, part of data may already have gone out, and the result
// does not say how much.
Status<StreamError> send_all(const Socket& socket, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone is an EPIPE here, never a SIGPIPE.
    ssize_t n = ::send(fd(socket), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(stream_os_error(errno));
    int error = 0;
    Wait wait = wait_for(socket, Want::Write, deadline, error);
    if (wait == Wait::TimedOut) return fail(StreamError::timeout());
    if (wait == Wait::Failed) return fail(stream_os_error(error));
  }
  return Ok{};
}

Result<Socket, ConnectFailure> connect_tcp(const Endpoint& endpoint, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address literal is taken as it is, with no lookup.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string port = std::to_string(endpoint.port);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  // With AI_NUMERICHOST this answer means that the host is not an address literal, so only then is
  // a real name lookup made.
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    // EAI_SYSTEM says that the cause is in errno; the other codes have their text from
    // gai_strerror.
    if (rc == EAI_SYSTEM) return fail(connect_failure(IoError::from_os(errno)));
    return fail(connect_failure(
        IoError::custom(ErrorKind::Other, std::string("failed to look up address information: ") + gai_strerror(rc))));
  }
  // Takes ownership only after a successful lookup and frees the list on every return below; the
  // loop walks it through the plain pointer.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  // Holds the failure of the latest address tried; each new failure replaces the one before.
  std::optional<IoError> last;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // CLOEXEC: the client program started later must inherit no agent socket.
    Socket socket(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol));
    if (!socket) {
      last = IoError::from_os(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd(socket), address->ai_addr, address->ai_addrlen) == 0) return socket;
    // The socket is non-blocking, so EINPROGRESS is the usual answer. An interrupted connect also
    // carries on in the background, so it is waited for in the same way rather than started again.
    if (errno != EINPROGRESS && errno != EINTR) {
      last = IoError::from_os(errno);
      continue;
    }
    int error = 0;
    Wait wait = wait_for(socket, Want::Write, deadline, error);
    // All addresses share one deadline, so running out of time ends the whole attempt instead of
    // moving to the next address.
    if (wait == Wait::TimedOut) return fail(connect_timed_out());
    if (wait == Wait::Ready) {
      socklen_t length = sizeof error;
      // A socket turns writable when the connect has finished, whether or not it succeeded;
      // SO_ERROR tells which, 0 for connected or, say, ECONNREFUSED.
      if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return socket;
    }
    // Here error comes either from the failed poll or from SO_ERROR.
    last = IoError::from_os(error);
  }
  return fail(connect_failure(last ? *last : IoError::custom(ErrorKind::Other, "no address to connect to")));
}

}  // namespace qv
