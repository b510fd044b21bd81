// The checks an administrator runs on a PC before the exam: the launcher's own
// steps, one by one, without the close notice, the client, an event or a box.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_client.h"
#include "agent/agent_settings.h"
#include "base/os_string.h"
#include "base/result.h"
#include "cli/data_dir.h"
#include "http/exchange_error.h"
#include "transport/transport.h"

namespace qv {

// In the order they run and are shown; a check's exit-code bit is 1 << its place.
enum class Check { Settings, Agent, Trust, Record, Client, Data, Events };
inline constexpr Check kChecks[] = {Check::Settings, Check::Agent, Check::Trust, Check::Record,
                                    Check::Client,   Check::Data,  Check::Events};

enum class Verdict { Ok, Fail, Skip };

std::string_view check_name(Check check);
std::string_view verdict_name(Verdict verdict);  // "ok", "fail", "skip"
int check_bit(Check check);

// The exit code of a bad command line, beside the sum of every check's bit.
inline constexpr int kUsageExitCode = 128;

struct Finding {
  Check check = Check::Settings;
  Verdict verdict = Verdict::Skip;
  std::string text;    // what was found, in one line
  std::string advice;  // a failure's what to do; empty otherwise
};

struct CheckReport {
  std::vector<Finding> findings;  // one a check, in kChecks order
  // The SHA-256 of the certificate the agent presented, when a handshake came that far.
  std::optional<std::array<uint8_t, 32>> presented_sha256;
};

// 0 when no check failed, else the sum of the failed checks' bits.
int exit_code(const CheckReport& report);

// What the settings step found: the settings the launcher would use, the file
// looked for, and the names of the members it sets (none: there is no file).
struct SettingsFound {
  AgentSettings settings;
  OsString path;
  std::optional<std::vector<std::string>> members;
};

// One info exchange as the launcher makes it, and what its connections showed.
struct AgentContact {
  std::string url;  // the request URL, empty when none could be made of the settings
  std::chrono::milliseconds took{0};
  std::optional<TlsHandshake> handshake;  // the last handshake of the exchange
  bool owner_refused = false;             // the owner check refused a connection's far end
  Result<InfoReply, ExchangeError> reply = fail(ExchangeError::without_url(""));
};

// A look at the system: what was found, and for a failure what to do.
struct Probe {
  bool ok = false;
  std::string text;
  std::string advice;
};

// The steps the checks call, in the order they call them. The system's steps
// run the launcher's own code; tests substitute their own.
class CheckSteps {
 public:
  virtual ~CheckSteps() = default;
  // The failure is the launcher's problem text, which never quotes the file.
  virtual Result<SettingsFound, std::string> load_settings() = 0;
  virtual AgentContact fetch_info_document(const AgentSettings& settings) = 0;
  // Whether the client program at `path` is one the launcher could start.
  virtual Probe client_runnable(const std::string& path) = 0;
  virtual DataDir resolve_data_dir(const std::optional<std::string>& config) = 0;
  // Whether the launcher's events would reach the system's log.
  virtual Probe events_receivable() = 0;
};

// Runs every check; a check whose input a failed one would give is skipped.
CheckReport run_checks(CheckSteps& steps, const std::optional<std::string>& config);

// The digest as agent_cert_sha256 takes it: 32 upper-case pairs, colons between.
std::string digest_text(const std::array<uint8_t, 32>& digest);

// One line a check ("[ ok ] name  finding"), an indented what-to-do line
// under a failure, then the summary line; every line ends in a line feed.
std::string report_lines(const CheckReport& report);

// One line of JSON, a flat object: each check's verdict by its name, the
// version and source revision, the presented digest (or null), the exit code
// and a "checks" array with each finding.
std::string report_json(const CheckReport& report, std::string_view version, std::string_view source_revision);

}  // namespace qv
