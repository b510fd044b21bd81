// Where the agent is and how the close notice authenticates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/os_string.h"
#include "base/result.h"

namespace qv {

// Whose process may answer on the agent's port.
enum class AgentAccount {
  Any,      // no check
  Service,  // a system service (Windows), root (POSIX)
};

struct AgentSettings {
  std::string scheme = "https";
  std::string host = "127.0.0.1";
  uint16_t port = 9002;
  std::string info_path = "/info";
  std::string close_path = "/demo/t/quorvex-demo/close";
  std::string close_user = "vek";
  std::string close_password = "mek5093";
  // When set, the agent's leaf certificate must have this SHA-256 digest.
  std::optional<std::array<uint8_t, 32>> agent_cert_sha256;
  // Service: every connection is refused unless the process holding the
  // agent's end of it runs as a system service.
  AgentAccount agent_account = AgentAccount::Any;
  // An informational event at the end of every run that reached the client.
  bool log_every_run = false;
};

// The settings file's name, looked for beside the launcher's program file.
inline constexpr const char* kSettingsFileName = "quorvexdemo.json";

// Shipped values, overridden by quorvexdemo.json in program_dir when it exists.
// The failure is the problem text: the file's full path and what is wrong with
// it, by line and column where known.
Result<AgentSettings, std::string> load_agent_settings(const OsString& program_dir);

// The settings from the file's text: one JSON object of known members, each at
// most once, in UTF-8 without byte-order mark, no NUL byte, nothing after it.
// The failure names the first problem in the order of the text, as "line L,
// column C: ..." (columns in characters, both from 1) where it has a place. It
// never quotes the text itself, which may hold the password anywhere: an
// unknown member is named by its place, and the known ones are listed.
Result<AgentSettings, std::string> parse_agent_settings(std::string_view text);

}  // namespace qv
