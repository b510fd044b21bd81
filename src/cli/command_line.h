// The launcher's command line: one optional --config value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/os_string.h"

// The process's argument words, program name first (Windows: GetCommandLineW
// split by the CommandLineToArgvW rules; elsewhere argv).
std::vector<OsString> process_argument_words();

// POSIX only: keeps argv as main received it, for process_argument_words.
void set_process_arguments(int argc, char** argv);

// The CommandLineToArgvW rules as a pure function. An empty line yields no
// words (the system function substitutes the program's own path).
std::vector<std::u16string> split_windows_command_line(std::u16string_view line);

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
