// The launcher's one error value for operating-system and exchange failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Other,
  UnexpectedEof,  // the last kind: the table of texts counts on it
};

// "NotFound", "ConnectionRefused", ...
std::string_view kind_name(ErrorKind kind);
// "entity not found", "connection refused", ...
std::string_view kind_description(ErrorKind kind);

// The payload of a kind-with-payload error: a message text, or a wrapped error
// that brings its own display text and debug rendering.
struct ErrorPayload {
  std::string display;  // shown in message boxes and after "error trying to connect: "
  std::string debug;    // embedded in the diagnostic form
};

class IoError {
 public:
  // An operating-system error: kind and message text follow from the code
  // (Windows: the system error code; POSIX: errno).
  static IoError from_os(int32_t code);
  static IoError bare(ErrorKind kind);
  // Payload is a message text: displayed as is, debug form is its quoted form.
  static IoError custom(ErrorKind kind, std::string message);
  static IoError custom(ErrorKind kind, ErrorPayload payload);

  ErrorKind kind() const { return kind_; }
  std::optional<int32_t> os_code() const { return os_code_; }
  const ErrorPayload* payload() const { return payload_.get(); }

  // Display text: payload's display, or "<system message> (os error N)", or the
  // kind's description.
  std::string display() const;
  // Diagnostic form: Custom { kind: K, error: ... } / Kind(K) /
  // Os { code: N, kind: K, message: "..." }.
  std::string diagnostic() const;

 private:
  IoError(ErrorKind kind, std::optional<int32_t> code, std::shared_ptr<const ErrorPayload> payload)
      : kind_(kind), os_code_(code), payload_(std::move(payload)) {}

  ErrorKind kind_;
  std::optional<int32_t> os_code_;
  std::shared_ptr<const ErrorPayload> payload_;
};

// Kind of an operating-system code on this system, and the pure tables behind it.
ErrorKind kind_for_os_code(int32_t code);
ErrorKind kind_for_windows_code(int32_t code);
ErrorKind kind_for_errno(int32_t code);
// The system's message text for a code, trailing white space removed.
std::string os_error_message(int32_t code);
// The code of the last failed system call on this thread (GetLastError / errno).
int32_t last_os_error();

}  // namespace qv
