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

constexpr std::string_view kTitleError = "错误";
constexpr std::string_view kTitleErrorEnglish = "Error";
constexpr std::string_view kInstallFirst = "请先安装Quorvex考试机";
constexpr std::string_view kFilesMissing = "配置错误：缺少运行需要的文件";

// Console line, the event, then the box, then the outcome code. The event
// comes before the box, which waits for a person, and after the line, whose
// failure is a fatal stop with an event of its own.
int handle_launch_error(LaunchSteps& steps, const LaunchError& error, const LogEvent& event) {
  if (std::holds_alternative<DataMissing>(error)) {
    steps.report_event(event);
    steps.show_message(kTitleErrorEnglish, kFilesMissing, IconKind::Error);
    return outcome::kDataMissing;
  }
  const IoError& io = std::get<IoError>(error);
  if (io.kind() == ErrorKind::ConnectionRefused) {
    steps.report_event(event);
    steps.show_message(kTitleError, kInstallFirst, IconKind::Error);
    return outcome::kAgentRefused;
  }
  steps.write_line(Stream::Err, "error: " + io.diagnostic());
  steps.report_event(event);
  steps.show_message(kTitleError, io.display(), IconKind::Error);
  return outcome::kFailed;
}

// The real steps of this process.
class SystemSteps final : public LaunchSteps {
 public:
  explicit SystemSteps(std::vector<OsString> words) : words_(std::move(words)) {}
  CommandLineDecision read_command_line() override;
  void write_parser_text(Stream stream, std::string_view text) override;
  Result<AgentSettings, std::string> load_settings() override;
  Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings& settings) override;
  DataDir resolve_data_dir(const std::optional<std::string>& config) override;
  std::string choose_stage() override;
  ClientRun launch_client(std::string program, std::string stage, OsString data_dir) override;
  Result<uint16_t, ExchangeError> send_close_notice(const AgentSettings& settings) override;
  void write_line(Stream stream, std::string_view line, std::source_location where) override;
  void show_message(std::string_view title, std::string_view text, IconKind icon) override;
  void report_event(const LogEvent& event) override;

 private:
  std::vector<OsString> words_;
};

}  // namespace

LaunchError classify_info_failure(const ExchangeError& error) {
  if (!error.cause) return IoError::custom(ErrorKind::Other, "failed to get agent info");
  const IoError& cause = *error.cause;
  // Only a refusal reported by the system itself means "nothing listens".
  if (cause.os_code() && cause.kind() == ErrorKind::ConnectionRefused) {
    return IoError::bare(ErrorKind::ConnectionRefused);
  }
  return IoError::custom(ErrorKind::Other, cause.display());
}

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
  if (!loaded) {
    const IoError error = IoError::custom(ErrorKind::InvalidData, std::move(loaded.error()));
    return handle_launch_error(steps, error, settings_unusable_event(error));
  }
  const AgentSettings settings = std::move(loaded.value());

  // The first client and its reply are gone when this returns, so no agent
  // connection is held while the client program runs.
  Result<InfoDocument, ExchangeError> document = steps.fetch_info_document(settings);
  if (!document) {
    const LaunchError error = classify_info_failure(document.error());
    return handle_launch_error(steps, error, info_failure_event(error, settings));
  }

  Result<ClientInfo, DecodingError> info = decode_client_info(std::move(*document));
  if (!info) {
    const DecodingError& decoding = info.error();
    const IoError error = IoError::custom(ErrorKind::InvalidData, ErrorPayload{decoding.display(), decoding.debug()});
    return handle_launch_error(steps, error, info_failure_event(error, settings));
  }

  steps.write_line(Stream::Out, quote_text(info->path));

  DataDir data_dir = steps.resolve_data_dir(config);
  if (!data_dir.exists) {
    steps.write_line(Stream::Out, "data not found: " + quote_os(data_dir.path));
    return handle_launch_error(steps, DataMissing{}, data_missing_event(data_dir.path));
  }

  std::string stage = steps.choose_stage();
  const ClientRun run = steps.launch_client(std::move(info->path), std::move(stage), std::move(data_dir.path));

  Result<uint16_t, ExchangeError> closed = steps.send_close_notice(settings);
  if (!closed) {
    steps.write_line(Stream::Err, "close failure: " + closed.error().display());
    steps.report_event(close_failed_event(closed.error()));
  } else if (*closed >= 400) {
    // The status is for the administrator alone: a wrong close password (401)
    // shows nowhere else.
    steps.report_event(close_rejected_event(*closed, settings));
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

Result<InfoDocument, ExchangeError> SystemSteps::fetch_info_document(const AgentSettings& settings) {
  return AgentClient(settings).fetch_info_document();
}

DataDir SystemSteps::resolve_data_dir(const std::optional<std::string>& config) {
  return qv::resolve_data_dir(config);
}

std::string SystemSteps::choose_stage() { return qv::choose_stage(); }

ClientRun SystemSteps::launch_client(std::string program, std::string stage, OsString data_dir) {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const ExitStatus status = qv::launch_client(std::move(program), std::move(stage), std::move(data_dir));
  return {status,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

Result<uint16_t, ExchangeError> SystemSteps::send_close_notice(const AgentSettings& settings) {
  return AgentClient(settings).send_close_notice();
}

void SystemSteps::write_line(Stream stream, std::string_view line, std::source_location where) {
  qv::write_line(stream, line, where);
}

void SystemSteps::show_message(std::string_view title, std::string_view text, IconKind icon) {
  qv::show_message(title, text, icon);
}

void SystemSteps::report_event(const LogEvent& event) { qv::report_event(event); }

void launcher_main(std::vector<OsString> words) {
  SystemSteps steps(std::move(words));
  exit_process(run_launch(steps));
}

}  // namespace qv
