/*
 * Turns the program's words into one CheckCommand without printing or exiting; check_main does
 * both from what is returned. Words are read left to right, and help, version or the first fault
 * returns at once, so "--help --bogus" gives the help and "--bogus --help" a usage error. --json
 * and --config only fill in the command that is returned after the last word.
 */
#include "check/check_command_line.h"

#include "notify/quote.h"

namespace qv {

namespace {

constexpr std::string_view kUsage = "usage: quorvexdemo-check [--config DIR] [--json]";

CheckCommand usage_error(std::string problem) {
  return {CheckCommand::Action::Usage, std::nullopt, false,
          "quorvexdemo-check: " + problem + "\n" + std::string(kUsage) + "\n"};
}

// The codes in the text are written out by hand and must follow kChecks: events, at place 6, is 1
// << 6 = 64. All seven sum to 127, which leaves 128 free for a bad command line.
std::string help_text() {
  return std::string(kUsage) +
         "\n\n"
         "Runs the launcher's own checks on this PC without starting the client,\n"
         "sending the close notice or writing an event: settings, agent, trust,\n"
         "record, client, data, events.\n\n"
         "  -c, --config DIR  the data directory, as the launcher's --config\n"
         "      --json        one line of JSON in place of the lines\n"
         "  -h, --help        this text\n"
         "  -V, --version     the version\n\n"
         "Exit code: 0 when every check passes, else the sum of the failed checks:\n"
         "settings 1, agent 2, trust 4, record 8, client 16, data 32, events 64;\n"
         "128 for a bad command line.\n";
}

}  // namespace

CheckCommand parse_check_command_line(const std::vector<OsString>& words, std::string_view version) {
  CheckCommand command;
  bool config_given = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "-h" || word == "--help") return {CheckCommand::Action::Help, std::nullopt, false, help_text()};
    if (word == "-V" || word == "--version") {
      return {CheckCommand::Action::Version, std::nullopt, false,
              std::string(kCheckProgramName) + " " + std::string(version) + "\n"};
    }
    if (word == "--json") {
      command.json = true;
      continue;
    }
    std::optional<std::string_view> value;
    if (word == "-c" || word == "--config") {
      // As the launcher takes it: a dash word is an option of its own, not the value.
      const bool value_follows =
          i + 1 < words.size() && (words[i + 1].empty() || words[i + 1][0] != '-' || words[i + 1] == "-");
      if (!value_follows) return usage_error(std::string(word) + " needs a directory");
      // Stepping past the value keeps the loop from reading it as a word of its own.
      value = words[++i];
    } else if (word.starts_with("--config=") || (word.starts_with("-c") && !word.starts_with("--"))) {
      // Attached as the launcher takes it, so a shortcut's words can be pasted:
      // --config=DIR, -cDIR, -c=DIR.
      const std::string_view attached = word.substr(word.starts_with("--") ? 9 : 2);
      // Leading equals signs are dropped: -c=DIR, cut to =DIR, gives DIR. --config= gives an empty
      // directory, which is no error here.
      const size_t start = attached.find_first_not_of('=');
      value = start == std::string_view::npos ? std::string_view() : attached.substr(start);
    } else {
      return usage_error("unknown argument " + quote_os(word));
    }
    // Either spelling counts, and the same directory given twice is refused too.
    if (config_given) return usage_error("--config is given twice");
    config_given = true;
    // The launcher takes its --config as Unicode only; so does the check.
    std::optional<std::string> unicode = os_to_unicode(*value);
    if (!unicode) return usage_error("the --config directory is not Unicode");
    command.config = std::move(*unicode);
  }
  return command;
}

}  // namespace qv
