#include "check/system_checks.h"

#include <chrono>
#include <memory>
#include <utility>

#include "agent/json_reader.h"
#include "agent/settings_file.h"
#include "base/paths.h"
#include "base/version.h"
#include "check/check_command_line.h"
#include "check/check_version.h"
#include "http/url.h"
#include "notify/console.h"
#include "notify/process_exit.h"

namespace qv {

namespace {

// The system's connector, noting whether the owner check refused a connection:
// the exchange's error words that refusal for a person, the check needs the fact.
class OwnerWatch final : public Connector {
 public:
  OwnerWatch(std::unique_ptr<Connector> inner, std::shared_ptr<bool> refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  Result<std::unique_ptr<ByteStream>, ConnectFailure> open(const Endpoint& endpoint, Deadline deadline) override {
    Result<std::unique_ptr<ByteStream>, ConnectFailure> opened = inner_->open(endpoint, deadline);
    if (!opened && opened.error().stage == ConnectFailure::Stage::Owner) *refused_ = true;
    return opened;
  }

 private:
  std::unique_ptr<Connector> inner_;
  std::shared_ptr<bool> refused_;
};

// The member names of a JSON object, in the order it gives them.
class MemberNames final : public JsonEvents {
 public:
  std::vector<std::string> names;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number(const JsonNumber&) override { return true; }
  bool string_part(std::string_view) override { return true; }
  bool string(std::string_view) override { return true; }
  bool key_part(std::string_view piece) override {
    if (depth_ == 1) pending_ += piece;
    return true;
  }
  bool key(std::string_view last_piece) override {
    if (depth_ == 1) names.push_back(std::move(pending_) + std::string(last_piece));
    pending_.clear();
    return true;
  }
  bool begin_object() override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool begin_array() override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }

 private:
  std::size_t depth_ = 0;
  std::string pending_;
};

// The members the settings file sets, in the order it gives them; none when
// there is no file. Only called once the launcher's reader accepted the file,
// so the text is one flat object of known members.
std::optional<std::vector<std::string>> members_set(const OsString& path) {
  Result<std::optional<std::string>, IoError> text = read_settings_file(path, kMaxSettingsFileSize);
  if (!text || !text.value()) return std::nullopt;
  MemberNames members;
  if (read_json(*text.value(), members)) return std::vector<std::string>{};
  return std::move(members.names);
}

}  // namespace

Result<SettingsFound, std::string> SystemCheckSteps::load_settings() {
  // The check stands beside the launcher, so its folder is the launcher's.
  const std::optional<OsString> program = own_program_path();
  const std::optional<OsString> dir = program ? parent_path(*program) : std::nullopt;
  if (!dir) return SettingsFound{AgentSettings{}, OsString(kSettingsFileName), std::nullopt};
  Result<AgentSettings, std::string> settings = load_agent_settings(*dir);
  if (!settings) return propagate(settings);
  const OsString path = join_path(*dir, kSettingsFileName);
  return SettingsFound{std::move(settings.value()), path, members_set(path)};
}

AgentContact SystemCheckSteps::fetch_info_document(const AgentSettings& settings) {
  AgentContact contact;
  if (Result<Url, std::string> url = agent_url(settings, settings.info_path)) contact.url = url.value().referer_text();
  // The launcher's connector with an observer added; the options it is given
  // (pin, owner check) stay as the launcher's.
  auto seen = std::make_shared<std::optional<TlsHandshake>>();
  auto refused = std::make_shared<bool>(false);
  ConnectorFactory observed =
      [seen, refused](const ConnectorOptions& options) -> Result<std::unique_ptr<Connector>, std::string> {
    ConnectorOptions with_observer = options;
    with_observer.on_handshake = [seen](const TlsHandshake& handshake) { *seen = handshake; };
    Result<std::unique_ptr<Connector>, std::string> built = make_system_connector(with_observer);
    if (!built) return propagate(built);
    return std::unique_ptr<Connector>(std::make_unique<OwnerWatch>(std::move(built).value(), refused));
  };
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  contact.reply = AgentClient(settings, std::move(observed)).fetch_info_document();
  contact.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  contact.handshake = std::move(*seen);
  contact.owner_refused = *refused;
  return contact;
}

Probe SystemCheckSteps::client_runnable(const std::string& path) { return client_program_runnable(path); }

DataDir SystemCheckSteps::resolve_data_dir(const std::optional<std::string>& config) {
  // Where its own program path cannot be had (no /proc in a chroot, say), the
  // launcher's look beside the program is the fatal stop, which writes an
  // event; the check reports the folder under the working directory missing.
  DataDirSources sources;
  sources.own_program_path = [rules = sources.rules]() -> std::optional<OsString> {
    if (std::optional<OsString> program = own_program_path()) return program;
    return rules.join(current_directory().value_or(OsString()), OsString(kCheckProgramName));
  };
  return qv::resolve_data_dir(config, sources);
}

Probe SystemCheckSteps::events_receivable() { return event_log_receivable(); }

void check_main(std::vector<OsString> words) {
  const CheckCommand command = parse_check_command_line(words, kLauncherVersion);
  switch (command.action) {
    case CheckCommand::Action::Help:
    case CheckCommand::Action::Version: write_text_ignoring_errors(Stream::Out, command.text); exit_process(0);
    case CheckCommand::Action::Usage:
      write_text_ignoring_errors(Stream::Err, command.text);
      exit_process(kUsageExitCode);
    case CheckCommand::Action::Run: break;
  }
  SystemCheckSteps steps;
  const CheckReport report = run_checks(steps, command.config);
  // A failed write would be a fatal stop, which writes an event: the check
  // never does, and the exit code still says what it found.
  write_text_ignoring_errors(Stream::Out, command.json
                                              ? report_json(report, kLauncherVersion, kCheckSourceRevision) + "\n"
                                              : report_lines(report));
  exit_process(exit_code(report));
}

}  // namespace qv
