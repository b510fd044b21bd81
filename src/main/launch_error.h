// The expected failures of the first half of the run: one closed set, and the
// one table that says how each ends the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/client_info.h"
#include "base/os_string.h"
#include "http/exchange_error.h"
#include "notify/console.h"
#include "notify/event_log.h"

namespace qv {

// Nothing listens at the agent's address (host:port as a person writes it).
struct AgentRefused {
  std::string address;
};

// The info exchange failed otherwise. The message is what the box shows; the
// exchange keeps what it cannot show (its own message, the cause, the detail).
struct AgentFailed {
  std::string message;
  ExchangeError exchange;
};

// The agent's document holds no valid client record; the status of the reply
// it came in.
struct RecordInvalid {
  DecodingError decoding;
  uint16_t status = 0;
};

// The settings file cannot be used: the message that says why.
struct SettingsUnusable {
  std::string message;
};

// Nothing exists at the data directory.
struct DataMissing {
  OsString data_dir;
};

using LaunchError = std::variant<AgentRefused, AgentFailed, RecordInvalid, SettingsUnusable, DataMissing>;

// A failed info exchange, by its underlying cause alone: none gives "failed to
// get agent info"; an OS error of kind ConnectionRefused is the agent refused
// at `address`; any other cause its own display text as the message.
LaunchError classify_info_failure(ExchangeError error, std::string address);

// A line for the console, and the stream it goes to.
struct ConsoleLine {
  Stream stream;
  std::string message;
};

// How a launch error ends the run, in the order the driver shows it: the
// console line, the event, the box, the outcome code.
struct LaunchEnd {
  std::optional<ConsoleLine> line;
  LogEvent event;
  std::string_view box_title;
  std::string box_message;
  int outcome;
};

LaunchEnd launch_end(const LaunchError& error);

}  // namespace qv
