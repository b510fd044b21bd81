// Windows: TCP connections for the agent transport, over WinSock; used by tls_win32.cpp.
#pragma once

#include <winsock2.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/transport.h"

// WinSock started; shared by the connector and every stream it opened, so that
// whichever is released last cleans it up.
class Winsock {
 public:
  // The failure is the construction text of the client.
  static Result<std::shared_ptr<Winsock>, std::string> start();
  Winsock() = default;
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  ~Winsock();
};

// Owns one socket.
class Socket {
 public:
  explicit Socket(SOCKET handle = INVALID_SOCKET) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Socket() {
    if (handle_ != INVALID_SOCKET) closesocket(handle_);
  }
  SOCKET get() const { return handle_; }

 private:
  SOCKET handle_;
};

enum class Wait { Ready, TimedOut, Failed };

// select() on one socket until it is readable, writable or (while connecting)
// has failed, or the deadline passes. `error` is set on Failed.
Wait wait_for(SOCKET socket, bool for_write, bool connecting, Deadline deadline, int& error);

// A stream failure carrying the socket error.
StreamError os_stream_error(int code);
Result<size_t, StreamError> receive(SOCKET socket, char* buffer, size_t size, Deadline deadline);
Status<StreamError> send_all(SOCKET socket, std::string_view data, Deadline deadline);

// A non-blocking, non-inheritable socket connected to the endpoint within the deadline.
Result<Socket, ConnectFailure> connect_tcp(const Endpoint& endpoint, Deadline deadline);

// Whether the process holding the far end of this loopback connection runs as
// LocalSystem, LocalService or NetworkService; false when that cannot be found.
// Implemented in socket_owner_win32.cpp.
bool peer_owned_by_service(SOCKET socket);

// The connection as a plain byte stream.
std::unique_ptr<ByteStream> make_tcp_stream(std::shared_ptr<Winsock> winsock, Socket socket);
