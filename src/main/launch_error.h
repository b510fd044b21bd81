// The expected failures of the first half of the run and their outcome codes.
#pragma once

#include <variant>

#include "base/outcome.h"
#include "http/exchange_error.h"
#include "notify/io_error.h"

namespace qv {

// An I/O-style error (ConnectionRefused, Other or InvalidData), or the plain
// outcome code 2 of a missing data directory.
struct DataMissing {};
using LaunchError = std::variant<IoError, DataMissing>;

// A failed info exchange, by its underlying cause alone: none gives "failed to
// get agent info"; an OS error of kind ConnectionRefused the refused shape; any
// other cause its own display text.
LaunchError classify_info_failure(const ExchangeError& error);

}  // namespace qv
