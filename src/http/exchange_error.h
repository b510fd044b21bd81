// What a failed agent exchange yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "notify/io_error.h"

namespace qv {

struct ExchangeError {
  // The failure text of the failure table, e.g. "timed out", or
  // "error trying to connect: <cause display>".
  std::string failure;
  // The request URL's text form, for failures on the connection.
  std::optional<std::string> url;
  // The underlying cause, for the failures that report one.
  std::optional<IoError> cause;
  // The connector's owner check refused the far end of a connection. It is
  // about the peer, not about a URL, so there is none; the one who asked for
  // the check words the failure.
  bool owner_refused = false;
  // What went wrong in an administrator's words, for the events alone: the
  // failure texts are fixed and several failures share one ("timed out" for
  // either limit), so this names the limit, the count, the reader's objection.
  // Unset where the display text says it already. Never holds credentials.
  std::optional<std::string> detail = std::nullopt;
  // The HTTP status of the reply the exchange failed on, where a reply head came.
  std::optional<uint16_t> status = std::nullopt;

  // "<url>: <failure>" when the URL is present, else the failure text.
  std::string display() const { return url ? *url + ": " + failure : failure; }
  // The detail, or the display text where there is none.
  std::string detail_text() const { return detail ? *detail : display(); }
};

// The error with the administrator's words and the reply's status added.
inline ExchangeError with_detail(ExchangeError error, std::string detail,
                                 std::optional<uint16_t> status = std::nullopt) {
  error.detail = std::move(detail);
  error.status = status;
  return error;
}

}  // namespace qv
