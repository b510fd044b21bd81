// Windows: TCP connections to the agent over non-blocking WinSock sockets.
#include "agent/tcp_win32.h"

#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

#include "base/wide.h"

// WSAStartup returns its error code directly, because WSAGetLastError cannot be relied on before
// WinSock has started. An object is made only after success, so that the WSACleanup in the
// destructor is matched by one startup; create instances through here, not with the public
// constructor.
Result<std::shared_ptr<Winsock>, std::string> Winsock::start() {
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) return fail("failed to start WinSock: " + IoError::from_os(rc).display());
  return std::make_shared<Winsock>();
}

Winsock::~Winsock() { WSACleanup(); }

namespace {

// The launcher later starts the client program with handle inheritance on, and
// an inherited socket would keep the agent connection alive in it.
Result<Socket, int> make_socket(int family) {
  SOCKET handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the flag.
    handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (handle != INVALID_SOCKET &&
        !SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0)) {
      // The handle has no owner yet, so it is closed by hand, and the error is saved first because
      // closesocket may overwrite it.
      int error = static_cast<int>(GetLastError());
      closesocket(handle);
      return fail(error);
    }
  }
  if (handle == INVALID_SOCKET) return fail(WSAGetLastError());
  Socket socket(handle);
  u_long non_blocking = 1;
  // The error code is read before the Socket destructor closes the handle on return.
  if (ioctlsocket(handle, FIONBIO, &non_blocking) == SOCKET_ERROR) return fail(WSAGetLastError());
  BOOL no_delay = TRUE;
  // The result is ignored: without TCP_NODELAY small writes may be delayed, but the connection
  // still works.
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  return socket;
}

class TcpStream final : public ByteStream {
 public:
  TcpStream(std::shared_ptr<Winsock> winsock, Socket socket)
      : winsock_(std::move(winsock)), socket_(std::move(socket)) {}

  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) override {
    return receive(socket_.get(), buffer, size, deadline);
  }
  Status<StreamError> write_all(std::string_view data, Deadline deadline) override {
    return send_all(socket_.get(), data, deadline);
  }

 private:
  std::shared_ptr<Winsock> winsock_;  // outlives the socket: declared first
  Socket socket_;
};

}  // namespace

StreamError os_stream_error(int code) { return {false, IoError::from_os(code)}; }

// Each round works out the time left afresh, so interruptions and early wake-ups do not extend the
// deadline. Ready while connecting means success or failure alike; the caller has to ask the
// socket which it was.
Wait wait_for(SOCKET socket, bool for_write, bool connecting, Deadline deadline, int& error) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A past deadline becomes 0, a single look without waiting. The upper limit keeps the seconds
    // well within a long: with 90 minutes left, select waits one hour, finds the deadline not
    // reached, and the next round waits the other 30 minutes.
    left = std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(std::chrono::hours(1)));
    // For example, 2,500,000 microseconds become 2 seconds and 500,000 microseconds.
    timeval timeout{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
    // select overwrites the sets it is given, so they are built anew in each round.
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    // A failed non-blocking connect is reported in the exception set on Windows.
    int rc = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr,
                    connecting ? &failed : nullptr, &timeout);
    if (rc == SOCKET_ERROR) {
      error = WSAGetLastError();
      if (error == WSAEINTR) continue;
      return Wait::Failed;
    }
    if (rc > 0) return Wait::Ready;
    if (Clock::now() >= deadline) return Wait::TimedOut;
  }
}

// Waits before it reads, and goes back to waiting if recv still finds nothing, under the same
// deadline. A result of 0 means the peer has closed its side in an orderly way.
Result<size_t, StreamError> receive(SOCKET socket, char* buffer, size_t size, Deadline deadline) {
  // recv takes an int length, so a larger buffer is offered only in part: with 3 GiB of room, one
  // call asks for at most 1 GiB.
  int length = static_cast<int>(std::min<size_t>(size, 1 << 30));
  for (;;) {
    int error = 0;
    Wait wait = wait_for(socket, false, false, deadline, error);
    if (wait == Wait::TimedOut) return fail(StreamError{true, std::nullopt});
    if (wait == Wait::Failed) return fail(os_stream_error(error));
    int got = recv(socket, buffer, length, 0);
    if (got != SOCKET_ERROR) return static_cast<size_t>(got);
    error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return fail(os_stream_error(error));
  }
}

// Waits for room before each send and drops from the front what was accepted, so a partial send
// continues with the rest. Empty data succeeds without touching the socket. After a failure, part
// of the data may already have been sent.
Status<StreamError> send_all(SOCKET socket, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    int error = 0;
    Wait wait = wait_for(socket, true, false, deadline, error);
    if (wait == Wait::TimedOut) return fail(StreamError{true, std::nullopt});
    if (wait == Wait::Failed) return fail(os_stream_error(error));
    int length = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int sent = send(socket, data.data(), length, 0);
    if (sent == SOCKET_ERROR) {
      error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK && error != WSAEINTR) return fail(os_stream_error(error));
      continue;
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return Ok{};
}

// Tries the resolved addresses in order and returns the first socket that connects. A failed
// attempt closes its socket at the end of its round and leaves its error for the final report; a
// timeout ends the search at once, because the deadline covers all addresses together.
Result<Socket, ConnectFailure> connect_tcp(const Endpoint& endpoint, Deadline deadline) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* addresses = nullptr;
  int rc = GetAddrInfoW(to_wide(endpoint.host).c_str(), std::to_wstring(endpoint.port).c_str(), &hints, &addresses);
  if (rc != 0) return fail(ConnectFailure{ConnectFailure::Stage::Connect, IoError::from_os(rc)});
  struct FreeAddresses {
    void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
  };
  std::unique_ptr<ADDRINFOW, FreeAddresses> owner(addresses);

  // Reported as it stands only if the list holds no address; otherwise each failed attempt
  // replaces it.
  int last_error = WSAHOST_NOT_FOUND;
  for (ADDRINFOW* address = addresses; address; address = address->ai_next) {
    Result<Socket, int> made = make_socket(address->ai_family);
    if (!made) {
      last_error = made.error();
      continue;
    }
    Socket socket = std::move(*made);
    if (connect(socket.get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) return socket;
    int error = WSAGetLastError();
    // WinSock's answer for a non-blocking connect that is still under way; any other error ends
    // this attempt.
    if (error == WSAEWOULDBLOCK) {
      Wait wait = wait_for(socket.get(), true, true, deadline, error);
      if (wait == Wait::TimedOut) return fail(ConnectFailure{ConnectFailure::Stage::TimedOut, std::nullopt});
      if (wait == Wait::Ready) {
        int size = sizeof error;
        // SO_ERROR tells a finished connect (0) from a refused or failed one, and its value
        // replaces the WSAEWOULDBLOCK still held in the variable.
        if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) ==
            SOCKET_ERROR) {
          error = WSAGetLastError();
        }
        if (error == 0) return socket;
      }
    }
    last_error = error;
  }
  return fail(ConnectFailure{ConnectFailure::Stage::Connect, IoError::from_os(last_error)});
}

// Takes over the socket and a share of WinSock, so WSACleanup cannot run while the stream still
// exists.
std::unique_ptr<ByteStream> make_tcp_stream(std::shared_ptr<Winsock> winsock, Socket socket) {
  return std::make_unique<TcpStream>(std::move(winsock), std::move(socket));
}
