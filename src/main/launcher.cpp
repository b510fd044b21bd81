#include "main/launcher.h"

#include <chrono>
#include <utility>

#include "agent/agent_client.h"
#include "base/outcome.h"
#include "base/paths.h"
#include "cli/command_line.h"
#include "client/client_launch.h"
#include "main/launch_events.h"
#include "notify/process_exit.h"
#include "notify/quote.h"

namespace qv {

namespace {

// Console line, the event, then the box, then the outcome code. The event
// comes before the box, which waits for a person, and after the line, whose
// failure is a fatal stop with an event of its own.
int end_run(LaunchSteps& steps, const LaunchError& error) {
  const LaunchEnd end = launch_end(error);
  if (end.line) steps.write_line(end.line->stream, end.line->message);
  steps.report_event(end.event);
  steps.show_message(end.box_title, end.box_message, IconKind::Error);
  return end.outcome;
}

// The real steps of this process.
class SystemSteps final : public LaunchSteps {
 public:
  explicit SystemSteps(std::vector<OsString> words) : words_(std::move(words)) {}
  CommandLineDecision read_command_line() override;
  void write_parser_text(Stream stream, std::string_view text) override;
  Result<AgentSettings, std::string> load_settings() override;
  Result<InfoReply, ExchangeError> fetch_info_document(const AgentSettings& settings) override;
  DataDir resolve_data_dir(const std::optional<std::string>& config) override;
  std::string choose_stage() override;
  ClientRun launch_client(std::string program, std::string stage, OsString data_dir) override;
  Result<CloseReply, ExchangeError> send_close_notice(const AgentSettings& settings) override;
  void write_line(Stream stream, std::string_view line, std::source_location where) override;
  void show_message(std::string_view title, std::string_view message, IconKind icon) override;
  void report_event(const LogEvent& event) override;

 private:
  std::vector<OsString> words_;
};

}  // namespace

int run_launch(LaunchSteps& steps) {
  CommandLineDecision command = steps.read_command_line();
  if (!command.run) {
    steps.write_parser_text(command.stream, command.text);
    return command.outcome;
  }
  const std::optional<std::string> config = std::move(command.config);
  // A broken settings file stops the run before the agent is asked; the box
  // says why, as the launcher's streams are seen by nobody.
  Result<AgentSettings, std::string> loaded = steps.load_settings();
  if (!loaded) return end_run(steps, SettingsUnusable{std::move(loaded).error()});
  const AgentSettings settings = std::move(loaded.value());

  // The first client and its reply are gone when this returns, so no agent
  // connection is held while the client program runs.
  Result<InfoReply, ExchangeError> reply = steps.fetch_info_document(settings);
  if (!reply) return end_run(steps, classify_info_failure(std::move(reply).error(), agent_address(settings)));

  Result<ClientInfo, DecodingError> info = decode_client_info(std::move(reply.value().document));
  if (!info) return end_run(steps, RecordInvalid{std::move(info).error(), reply.value().status});

  steps.write_line(Stream::Out, quote_text(info.value().path));

  DataDir data_dir = steps.resolve_data_dir(config);
  if (!data_dir.exists) return end_run(steps, DataMissing{std::move(data_dir.path)});

  std::string stage = steps.choose_stage();
  const ClientRun run = steps.launch_client(std::move(info.value().path), std::move(stage), std::move(data_dir.path));

  Result<CloseReply, ExchangeError> closed = steps.send_close_notice(settings);
  if (!closed) {
    steps.write_line(Stream::Err, "close failure: " + closed.error().message());
    steps.report_event(close_failed_event(closed.error()));
  } else if (closed.value().status >= 400) {
    // The status is for the administrator alone: a wrong close password (401)
    // shows nowhere else.
    steps.report_event(close_rejected_event(closed.value()));
  }
  if (settings.log_every_run) steps.report_event(run_ended_event(run.status, run.ran));
  return outcome::kSuccess;
}

CommandLineDecision SystemSteps::read_command_line() { return qv::read_command_line(words_); }

void SystemSteps::write_parser_text(Stream stream, std::string_view text) { write_text_ignoring_errors(stream, text); }

Result<AgentSettings, std::string> SystemSteps::load_settings() {
  std::optional<OsString> program = own_program_path();
  std::optional<OsString> dir = program ? parent_path(*program) : std::nullopt;
  // Without a program folder there is no settings file: the shipped values hold.
  return dir ? load_agent_settings(*dir) : AgentSettings{};
}

Result<InfoReply, ExchangeError> SystemSteps::fetch_info_document(const AgentSettings& settings) {
  return AgentClient(settings).fetch_info_document();
}

DataDir SystemSteps::resolve_data_dir(const std::optional<std::string>& config) { return qv::resolve_data_dir(config); }

std::string SystemSteps::choose_stage() { return qv::choose_stage(); }

ClientRun SystemSteps::launch_client(std::string program, std::string stage, OsString data_dir) {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const ExitStatus status = qv::launch_client(std::move(program), std::move(stage), std::move(data_dir));
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

Result<CloseReply, ExchangeError> SystemSteps::send_close_notice(const AgentSettings& settings) {
  return AgentClient(settings).send_close_notice();
}

void SystemSteps::write_line(Stream stream, std::string_view line, std::source_location where) {
  qv::write_line(stream, line, where);
}

void SystemSteps::show_message(std::string_view title, std::string_view message, IconKind icon) {
  qv::show_message(title, message, icon);
}

void SystemSteps::report_event(const LogEvent& event) { qv::report_event(event); }

void launcher_main(std::vector<OsString> words) {
  SystemSteps steps(std::move(words));
  exit_process(run_launch(steps));
}

}  // namespace qv
