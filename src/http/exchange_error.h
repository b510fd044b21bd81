// What a failed agent exchange yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "notify/io_error.h"

namespace qv {

// The message a person sees (the close-failure line, the box where it has no
// cause of its own), the cause behind it, and for the events alone the detail
// in an administrator's words and the status of the reply it failed on.
class ExchangeError {
 public:
  // A failure on the connection to the URL (its text form): the message is
  // "<url>: <message>", e.g. "https://127.0.0.1:9002/info: timed out".
  static ExchangeError at_url(std::string_view url, std::string_view message,
                              std::optional<IoError> cause = std::nullopt) {
    std::string at(url);
    at += ": ";
    at += message;
    return ExchangeError(std::move(at), std::move(cause));
  }
  // A failure that is about no URL: the body's, the peer's, or one before
  // any request.
  static ExchangeError without_url(std::string message, std::optional<IoError> cause = std::nullopt) {
    return ExchangeError(std::move(message), std::move(cause));
  }

  // The same failure with the administrator's words, and the reply's status
  // where one is given; all else it had stays.
  ExchangeError with_detail(std::string detail, std::optional<uint16_t> status = std::nullopt) && {
    detail_ = std::move(detail);
    if (status) status_ = status;
    return std::move(*this);
  }
  // The same failure, on a reply of this status.
  ExchangeError with_status(uint16_t status) && {
    status_ = status;
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  // The underlying cause, for the failures that report one.
  const std::optional<IoError>& cause() const { return cause_; }
  // What went wrong for the events: the message names one failure for several
  // ("timed out" for either limit), so the detail names the limit, the count,
  // the reader's objection. The message where it says it already. Never holds
  // credentials.
  const std::string& detail() const { return detail_ ? *detail_ : message_; }
  // Nothing listens at the address: only a refusal the system itself reported
  // (its own ConnectionRefused code) says so, never a peer's text of that kind.
  bool nothing_listens() const { return cause_ && cause_->os_code() && cause_->kind() == ErrorKind::ConnectionRefused; }
  // The HTTP status of the reply the exchange failed on, where a reply head came.
  std::optional<uint16_t> status() const { return status_; }

 private:
  ExchangeError(std::string message, std::optional<IoError> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message_;
  std::optional<IoError> cause_;
  std::optional<std::string> detail_;
  std::optional<uint16_t> status_;
};

}  // namespace qv
