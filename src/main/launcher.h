// The launch sequence from command line to outcome code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "agent/agent_client.h"
#include "agent/agent_settings.h"
#include "agent/client_info.h"
#include "base/os_string.h"
#include "base/result.h"
#include "cli/command_line.h"
#include "cli/data_dir.h"
#include "client/client_launch.h"
#include "http/exchange_error.h"
#include "main/launch_error.h"
#include "notify/console.h"
#include "notify/event_log.h"
#include "notify/message_box.h"

namespace qv {

// How the client program's run went, for the run's closing event.
struct ClientRun {
  ExitStatus status;
  std::chrono::milliseconds ran{0};
};

// The steps the driver calls, in the order it calls them. The system's steps
// are the real ones; tests substitute their own to drive every path.
class LaunchSteps {
 public:
  virtual ~LaunchSteps() = default;
  virtual CommandLineDecision read_command_line() = 0;
  // The parser's help, version or error text: not a console line, so every
  // failure to write it is ignored.
  virtual void write_parser_text(Stream stream, std::string_view text) = 0;
  // The settings, or the message of a settings file that cannot be used.
  virtual Result<AgentSettings, std::string> load_settings() = 0;
  virtual Result<InfoReply, ExchangeError> fetch_info_document(const AgentSettings& settings) = 0;
  virtual DataDir resolve_data_dir(const std::optional<std::string>& config) = 0;
  virtual std::string choose_stage() = 0;
  virtual ClientRun launch_client(std::string program, std::string stage, OsString data_dir) = 0;
  // The status of the agent's reply and the URL it answered, or the failed exchange.
  virtual Result<CloseReply, ExchangeError> send_close_notice(const AgentSettings& settings) = 0;
  // A failed write is a fatal stop reported at `where`: the driver's own line.
  virtual void write_line(Stream stream, std::string_view line,
                          std::source_location where = std::source_location::current()) = 0;
  virtual void show_message(std::string_view title, std::string_view message, IconKind icon) = 0;
  virtual void report_event(const LogEvent& event) = 0;
};

// Runs the whole sequence and returns the outcome code the process ends with:
// every way a run can end but a fatal stop, which ends the process itself.
int run_launch(LaunchSteps& steps);

// The process entry's whole body: runs with the system's steps and exits.
[[noreturn]] void launcher_main(std::vector<OsString> words);

}  // namespace qv
