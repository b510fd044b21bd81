#include "notify/io_error.h"

#include <array>
#include <cerrno>
#include <utility>

#include "notify/quote.h"

namespace qv {

namespace {

struct KindText {
  std::string_view name;
  std::string_view description;
};

// Indexed by ErrorKind; the order is the enumeration's. Its size follows from
// its rows, so a kind added without its row fails to compile.
constexpr auto kKinds = std::to_array<KindText>({
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Other", "other os error"},
    {"UnexpectedEof", "unexpected end of file"},
});
static_assert(kKinds.size() == static_cast<std::size_t>(ErrorKind::UnexpectedEof) + 1,
              "one row for each ErrorKind, UnexpectedEof being the last");

struct CodeKind {
  int32_t code;
  ErrorKind kind;
};

constexpr CodeKind kWindowsCodes[] = {
    {2, ErrorKind::NotFound},          // ERROR_FILE_NOT_FOUND
    {3, ErrorKind::NotFound},          // ERROR_PATH_NOT_FOUND
    {5, ErrorKind::PermissionDenied},  // ERROR_ACCESS_DENIED
    {80, ErrorKind::AlreadyExists},    // ERROR_FILE_EXISTS
    {87, ErrorKind::InvalidInput},     // ERROR_INVALID_PARAMETER
    {109, ErrorKind::BrokenPipe},      // ERROR_BROKEN_PIPE
    {121, ErrorKind::TimedOut},        // ERROR_SEM_TIMEOUT
    {183, ErrorKind::AlreadyExists},   // ERROR_ALREADY_EXISTS
    {232, ErrorKind::BrokenPipe},      // ERROR_NO_DATA: the pipe's reader is gone
    {233, ErrorKind::BrokenPipe},      // ERROR_PIPE_NOT_CONNECTED: the same, as some systems say it
    {258, ErrorKind::TimedOut},        // WAIT_TIMEOUT
    // ERROR_OPERATION_ABORTED: pending I/O is cancelled when a wait for it gives
    // up; never Interrupted, which callers would take as "try again".
    {995, ErrorKind::TimedOut},
    {1460, ErrorKind::TimedOut},            // ERROR_TIMEOUT
    {10004, ErrorKind::Interrupted},        // WSAEINTR
    {10013, ErrorKind::PermissionDenied},   // WSAEACCES
    {10022, ErrorKind::InvalidInput},       // WSAEINVAL
    {10035, ErrorKind::WouldBlock},         // WSAEWOULDBLOCK
    {10048, ErrorKind::AddrInUse},          // WSAEADDRINUSE
    {10049, ErrorKind::AddrNotAvailable},   // WSAEADDRNOTAVAIL
    {10053, ErrorKind::ConnectionAborted},  // WSAECONNABORTED
    {10054, ErrorKind::ConnectionReset},    // WSAECONNRESET
    {10057, ErrorKind::NotConnected},       // WSAENOTCONN
    {10060, ErrorKind::TimedOut},           // WSAETIMEDOUT
    {10061, ErrorKind::ConnectionRefused},  // WSAECONNREFUSED
};

// A table rather than a switch: EAGAIN and EWOULDBLOCK share a value on some
// systems and not on others.
constexpr CodeKind kErrnoCodes[] = {
    {ENOENT, ErrorKind::NotFound},
    {EACCES, ErrorKind::PermissionDenied},
    {EPERM, ErrorKind::PermissionDenied},
    {ECONNREFUSED, ErrorKind::ConnectionRefused},
    {ECONNRESET, ErrorKind::ConnectionReset},
    {ECONNABORTED, ErrorKind::ConnectionAborted},
    {ENOTCONN, ErrorKind::NotConnected},
    {EADDRINUSE, ErrorKind::AddrInUse},
    {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable},
    {EPIPE, ErrorKind::BrokenPipe},
    {EEXIST, ErrorKind::AlreadyExists},
    {EAGAIN, ErrorKind::WouldBlock},
    {EWOULDBLOCK, ErrorKind::WouldBlock},
    {EINVAL, ErrorKind::InvalidInput},
    {ETIMEDOUT, ErrorKind::TimedOut},
    {EINTR, ErrorKind::Interrupted},
};

template <std::size_t N>
ErrorKind lookup(const CodeKind (&table)[N], int32_t code) {
  for (const CodeKind& entry : table) {
    if (entry.code == code) return entry.kind;
  }
  return ErrorKind::Other;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) { return kKinds.at(static_cast<std::size_t>(kind)).name; }

std::string_view kind_description(ErrorKind kind) { return kKinds.at(static_cast<std::size_t>(kind)).description; }

ErrorKind kind_for_windows_code(int32_t code) { return lookup(kWindowsCodes, code); }

ErrorKind kind_for_errno(int32_t code) { return lookup(kErrnoCodes, code); }

IoError IoError::from_os(int32_t code) { return IoError(kind_for_os_code(code), code, nullptr); }

IoError IoError::bare(ErrorKind kind) { return IoError(kind, std::nullopt, nullptr); }

IoError IoError::custom(ErrorKind kind, std::string message) {
  std::string debug = quote_text(message);
  return custom(kind, ErrorPayload{std::move(message), std::move(debug)});
}

IoError IoError::custom(ErrorKind kind, ErrorPayload payload) {
  return IoError(kind, std::nullopt, std::make_shared<const ErrorPayload>(std::move(payload)));
}

std::string IoError::display() const {
  if (payload_) return payload_->display;
  if (os_code_) return os_error_message(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
  return std::string(kind_description(kind_));
}

std::string IoError::diagnostic() const {
  std::string name(kind_name(kind_));
  if (payload_) return "Custom { kind: " + name + ", error: " + payload_->debug + " }";
  if (os_code_) {
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + name +
           ", message: " + quote_text(os_error_message(*os_code_)) + " }";
  }
  return "Kind(" + name + ")";
}

}  // namespace qv
