#include "check/check_command_line.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Action = CheckCommand::Action;

CheckCommand parse(std::vector<OsString> words) {
  words.insert(words.begin(), "quorvexdemo-check");
  return parse_check_command_line(words, "1.0.0");
}

TEST(CheckCommandLine, Runs) {
  struct Row {
    std::vector<OsString> words;
    std::optional<std::string> config;
    bool json;
  };
  const Row rows[] = {
      {{}, std::nullopt, false},
      {{"--json"}, std::nullopt, true},
      {{"--config", "D:\\exam data"}, "D:\\exam data", false},
      {{"-c", "/srv/exam", "--json"}, "/srv/exam", true},
      {{"--json", "--config=rel"}, "rel", true},
      // Attached as the launcher takes them, so a shortcut's words can be pasted.
      {{"-c/srv/exam"}, "/srv/exam", false},
      {{"-c=rel dir"}, "rel dir", false},
      {{"--config==x"}, "x", false},
      {{"-c", "-"}, "-", false},
  };
  for (const Row& row : rows) {
    const CheckCommand command = parse(row.words);
    EXPECT_EQ(command.action, Action::Run);
    EXPECT_EQ(command.config, row.config);
    EXPECT_EQ(command.json, row.json);
  }
}

TEST(CheckCommandLine, HelpAndVersionWin) {
  for (const char* word : {"-h", "--help"}) {
    const CheckCommand command = parse({"--json", word, "--bogus"});
    EXPECT_EQ(command.action, Action::Help);
    EXPECT_TRUE(command.text.starts_with("usage: quorvexdemo-check [--config DIR] [--json]\n")) << command.text;
  }
  for (const char* word : {"-V", "--version"}) {
    const CheckCommand command = parse({word});
    EXPECT_EQ(command.action, Action::Version);
    EXPECT_EQ(command.text, "quorvexdemo-check 1.0.0\n");
  }
}

TEST(CheckCommandLine, UsageErrors) {
  const std::pair<std::vector<OsString>, std::string> rows[] = {
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"run"}, "unknown argument \"run\""},
      {{"-c"}, "-c needs a directory"},
      {{"--config", "--json"}, "--config needs a directory"},  // a dash word is an option, as for the launcher
      {{"--config"}, "--config needs a directory"},
      {{"-c", "a", "--config=b"}, "--config is given twice"},
      {{"--config", "\xff"}, "the --config directory is not Unicode"},
  };
  for (const auto& [words, problem] : rows) {
    const CheckCommand command = parse(words);
    EXPECT_EQ(command.action, Action::Usage);
    EXPECT_EQ(command.text, "quorvexdemo-check: " + problem + "\nusage: quorvexdemo-check [--config DIR] [--json]\n");
  }
}

}  // namespace
}  // namespace qv
