// The launch sequence from command line to outcome code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_settings.h"
#include "agent/client_info.h"
#include "agent/exchange_error.h"
#include "cli/data_dir.h"
#include "main/launch_error.h"
#include "notify/console.h"
#include "notify/message_box.h"
#include "notify/os_string.h"
#include "notify/result.h"

// The steps the driver calls, in the order it calls them. The system's steps
// are the real ones; tests substitute their own to drive every path.
class LaunchSteps {
 public:
  virtual ~LaunchSteps() = default;
  virtual std::optional<std::string> read_command_line() = 0;
  virtual AgentSettings load_settings() = 0;
  virtual Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings& settings) = 0;
  virtual DataDir resolve_data_dir(const std::optional<std::string>& config) = 0;
  virtual std::string choose_stage() = 0;
  virtual void launch_client(std::string program, std::string stage, OsString data_dir) = 0;
  virtual std::optional<ExchangeError> send_close_notice(const AgentSettings& settings) = 0;
  virtual void write_line(Stream stream, std::string_view line) = 0;
  virtual void show_message(std::string_view title, std::string_view text, IconKind icon) = 0;
};

// The real steps of this process.
class SystemSteps final : public LaunchSteps {
 public:
  explicit SystemSteps(std::vector<OsString> words) : words_(std::move(words)) {}
  std::optional<std::string> read_command_line() override;
  AgentSettings load_settings() override;
  Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings& settings) override;
  DataDir resolve_data_dir(const std::optional<std::string>& config) override;
  std::string choose_stage() override;
  void launch_client(std::string program, std::string stage, OsString data_dir) override;
  std::optional<ExchangeError> send_close_notice(const AgentSettings& settings) override;
  void write_line(Stream stream, std::string_view line) override;
  void show_message(std::string_view title, std::string_view text, IconKind icon) override;

 private:
  std::vector<OsString> words_;
};

// Runs the whole sequence and returns the outcome code. Fatal stops inside the
// steps end the process on their own.
int run_launch(LaunchSteps& steps);

// The process entry's whole body: runs with the system's steps and exits.
[[noreturn]] void launcher_main(std::vector<OsString> words);
