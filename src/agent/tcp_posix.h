// POSIX: TCP connections for the agent transport; used by tls_posix.cpp.
#pragma once

#include <memory>
#include <utility>

#include <unistd.h>

#include "agent/transport.h"

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

enum class Wait { Ready, TimedOut, Failed };

// poll() on one descriptor until it is ready or the deadline passes; a deadline
// already passed still looks once, without waiting. `error` is set on Failed.
Wait wait_for(int fd, short events, Deadline deadline, int& error);

StreamError timed_out();
StreamError os_failure(int code);

// A non-blocking, close-on-exec socket connected to the endpoint within the deadline.
Result<Fd, ConnectFailure> connect_tcp(const Endpoint& endpoint, Deadline deadline);

// Whether the socket on the far end of this loopback connection was made by
// root (uid 0), as /proc/net/tcp shows it; false when that cannot be found.
// Implemented in socket_owner_posix.cpp.
bool peer_owned_by_root(int fd);

// The connection as a plain byte stream.
std::unique_ptr<ByteStream> make_tcp_stream(Fd fd);
