// Windows: TCP connections to the agent over non-blocking WinSock sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <memory>

#include "base/wide.h"
#include "transport/transport_internal.h"

namespace qv {

namespace {

SOCKET native(const Socket& socket) { return static_cast<SOCKET>(socket.get()); }

// The launcher later starts the client program with handle inheritance on, and
// an inherited socket would keep the agent connection alive in it.
Result<Socket, int> make_socket(int family) {
  SOCKET handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the flag.
    handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (handle != INVALID_SOCKET && !SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0)) {
      int error = static_cast<int>(GetLastError());
      closesocket(handle);
      return fail(error);
    }
  }
  if (handle == INVALID_SOCKET) return fail(WSAGetLastError());
  Socket socket(static_cast<Socket::Handle>(handle));
  u_long non_blocking = 1;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) == SOCKET_ERROR) return fail(WSAGetLastError());
  BOOL no_delay = TRUE;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  return socket;
}

// select() until the socket is readable or writable or, while it connects,
// has failed (Windows reports a failed non-blocking connect in the exception set).
Wait wait_on(SOCKET socket, bool for_write, bool connecting, Deadline deadline, int& error) {
  for (;;) {
    // Past the deadline a ready socket is no reason to go on: a peer that
    // always has bytes ready would never be timed out.
    if (Clock::now() >= deadline) return Wait::TimedOut;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    left = std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(std::chrono::hours(1)));
    timeval timeout{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    int rc =
        select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, connecting ? &failed : nullptr, &timeout);
    if (rc == SOCKET_ERROR) {
      error = WSAGetLastError();
      if (error == WSAEINTR) continue;
      return Wait::Failed;
    }
    if (rc > 0) return Wait::Ready;
  }
}

}  // namespace

void SocketTraits::close(Handle socket) noexcept { closesocket(static_cast<SOCKET>(socket)); }

Wait wait_for(const Socket& socket, Want want, Deadline deadline, int& error) {
  return wait_on(native(socket), want == Want::Write, false, deadline, error);
}

// Both try the socket before waiting on it, so that with a deadline already
// passed they still take what it has or send what it takes.
Result<size_t, StreamError> receive(const Socket& socket, char* buffer, size_t size, Deadline deadline) {
  int length = static_cast<int>(std::min<size_t>(size, 1 << 30));
  for (;;) {
    int got = recv(native(socket), buffer, length, 0);
    if (got != SOCKET_ERROR) return static_cast<size_t>(got);
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return fail(stream_os_error(error));
    Wait wait = wait_for(socket, Want::Read, deadline, error);
    if (wait == Wait::TimedOut) return fail(StreamError::timeout());
    if (wait == Wait::Failed) return fail(stream_os_error(error));
  }
}

Status<StreamError> send_all(const Socket& socket, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    int length = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int sent = send(native(socket), data.data(), length, 0);
    if (sent != SOCKET_ERROR) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return fail(stream_os_error(error));
    Wait wait = wait_for(socket, Want::Write, deadline, error);
    if (wait == Wait::TimedOut) return fail(StreamError::timeout());
    if (wait == Wait::Failed) return fail(stream_os_error(error));
  }
  return Ok{};
}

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

  int last_error = WSAHOST_NOT_FOUND;
  for (ADDRINFOW* address = addresses; address; address = address->ai_next) {
    Result<Socket, int> made = make_socket(address->ai_family);
    if (!made) {
      last_error = made.error();
      continue;
    }
    Socket socket = std::move(made.value());
    if (connect(native(socket), address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) return socket;
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      Wait wait = wait_on(native(socket), true, true, deadline, error);
      if (wait == Wait::TimedOut) return fail(connect_timed_out());
      if (wait == Wait::Ready) {
        int size = sizeof error;
        if (getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == SOCKET_ERROR) {
          error = WSAGetLastError();
        }
        if (error == 0) return socket;
      }
    }
    last_error = error;
  }
  return fail(ConnectFailure{ConnectFailure::Stage::Connect, IoError::from_os(last_error)});
}

}  // namespace qv
