// Where the agent is and how the close notice authenticates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/os_string.h"
#include "base/result.h"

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
};

// The settings file's name, looked for beside the launcher's program file.
inline constexpr const char* kSettingsFileName = "quorvexdemo.json";

// Shipped values, overridden by quorvexdemo.json in program_dir when it exists.
// A malformed file is a fatal stop naming the file and the problem; the
// password never appears in its text.
AgentSettings load_agent_settings(const OsString& program_dir);

// The settings from the file's text; the failure is the problem in words that
// never quote the text itself.
Result<AgentSettings, std::string> parse_agent_settings(const std::string& text);
