// The launcher's command line: one optional --config value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_string.h"
#include "notify/console.h"

namespace qv {

// What the parser decided, before anything is written or the process ends.
struct CommandLineOutcome {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  std::optional<OsString> config;  // Run only
  std::string text;                // Help/Version (stdout) or Error (stderr) text
};

// The parser itself, pure: every rule and text of the command line.
CommandLineOutcome parse_command_line(const std::vector<OsString>& words);

// What the command line asks of the run: to go on with the config value, or to
// end with the parser's own answer (help or version text on standard output
// and outcome 0, an error text on standard error and outcome 1).
struct CommandLineDecision {
  bool run = true;
  std::optional<std::string> config;  // run: the config value, as Unicode
  Stream stream = Stream::Out;        // otherwise: where the answer goes,
  std::string text;                   // the answer,
  int outcome = 0;                    // and the exit code
};

// Parses the words into the decision; nothing is written and nothing ends
// here. A config value that is not Unicode is a fatal stop.
CommandLineDecision read_command_line(const std::vector<OsString>& words);

}  // namespace qv
