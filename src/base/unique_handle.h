// One owner for every kind of system handle: a descriptor, a socket, a kernel
// object. Traits name the handle type, the value that means "none" and how one
// is closed, so a new kind of handle is a traits type, not a class of its own.
#pragma once

#include <cstdint>
#include <utility>

namespace qv {

template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() noexcept : handle_(Traits::invalid()) {}
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Traits::invalid(); }
  // Gives the handle up without closing it.
  [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::invalid()); }
  void reset(Handle handle = Traits::invalid()) noexcept {
    Handle old = std::exchange(handle_, handle);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // For a system call that hands a new handle back through a pointer.
  Handle* out() noexcept {
    reset();
    return &handle_;
  }

 private:
  Handle handle_;
};

// The kinds of handle the launcher owns. Each system's half defines the
// close functions of its own kinds, and only its own files use them.

// POSIX: a file descriptor.
struct FdTraits {
  using Handle = int;
  static constexpr Handle invalid() noexcept { return -1; }
  static void close(Handle fd) noexcept;
};
using UniqueFd = UniqueHandle<FdTraits>;

// Windows: a kernel object (file, process, thread, token). HANDLE is a
// pointer; the "invalid handle" value some calls return is taken as none too.
struct WinHandleTraits {
  using Handle = void*;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static void close(Handle handle) noexcept;
};
using UniqueWinHandle = UniqueHandle<WinHandleTraits>;

}  // namespace qv
