// The check program's command line: [--config DIR] [--json], --help, --version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_string.h"

namespace qv {

struct CheckCommand {
  enum class Action { Run, Help, Version, Usage };
  Action action = Action::Run;
  std::optional<std::string> config;  // Run: the data directory as the launcher's --config, as Unicode
  bool json = false;                  // Run: one line of JSON in place of the lines
  std::string text;  // Help, Version (standard output) or Usage (standard error), ending in a line feed
};

inline constexpr std::string_view kCheckProgramName = "quorvexdemo-check";

// Pure: every rule and text of the command line; `words` starts with the program name.
CheckCommand parse_check_command_line(const std::vector<OsString>& words, std::string_view version);

}  // namespace qv
