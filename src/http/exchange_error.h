// What a failed agent exchange yields.
#pragma once

#include <optional>
#include <string>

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

  // "<url>: <failure>" when the URL is present, else the failure text.
  std::string display() const { return url ? *url + ": " + failure : failure; }
};

}  // namespace qv
