// The launcher's command line: one optional --config value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_string.h"

// What the parser decided, before anything is written or the process ends.
struct CommandLineOutcome {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  std::optional<OsString> config;  // Run only
  std::string text;                // Help/Version (stdout) or Error (stderr) text
};

// The parser itself, pure: every rule and text of the command line.
CommandLineOutcome parse_command_line(const std::vector<OsString>& words);

// Parses the words; on help, version or an error writes the text and ends the
// process (0 or 1). A config value that is not Unicode is a fatal stop.
std::optional<std::string> read_command_line(const std::vector<OsString>& words);
