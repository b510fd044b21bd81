// The command-line parser: every word rule and every text it shows.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_file.h"

namespace qv {

namespace {

using Action = CommandLineOutcome::Action;

// The help screen, from the one copy the end-to-end test compares with too.
std::string help_for(const std::string& program) {
  std::string text = read_source_file("tests/cli/help.txt").value_or("(tests/cli/help.txt not found)");
  // 9 is the length of "{program}"; only the first one in the text is replaced.
  text.replace(text.find("{program}"), 9, program);
  return text;
}
// The tables run the parser with the program word "qv", so the help they expect carries that name.
const std::string kHelp = help_for("qv");
const std::string kVersion = "quorvexdemo 1.0.0\n";

// The word is given as it should be shown, with replacement characters already in place of bytes
// that are not Unicode.
std::string unexpected(const std::string& word) {
  return "Found argument '" + word + "' which wasn't expected, or isn't valid in this context";
}
const std::string kNoValue = "The argument '--config <config>' requires a value but none was supplied";
const std::string kTwice =
    "The argument '--config <config>' was provided more than once, but cannot be used multiple times";

// Builds the text of a parser error: the sentence, an optional suggestion line, a blank line, the
// usage and the closing hint. With an empty suggestion its line is left out altogether, not left
// blank.
std::string error_text(const std::string& sentence, const std::string& usage, const std::string& suggestion = "") {
  std::string text = "error: " + sentence + "\n";
  if (!suggestion.empty()) text += "\tDid you mean --" + suggestion + "?\n";
  return text + "\nUSAGE:\n    " + usage + "\n\nFor more information try --help\n";
}

struct Case {
  std::vector<OsString> args;  // after the program word "qv"
  Action action;
  // Absent and empty differ: "--config=" gives an empty value, no option gives none. Outcomes
  // other than Run expect none, even when a value was read before, as in "--config a --config b
  // -V".
  std::optional<OsString> config;
  std::string text;
};

TEST(CommandLine, WordRulesAndTexts) {
  // The usage line of an error depends on what was read before it: this one stands while no known
  // option was seen or suggested, with_config once --config was. So "-x" shows [OPTIONS], but
  // "--config a b" shows --config <config>.
  const std::string plain = "qv [OPTIONS]";
  const std::string with_config = "qv --config <config>";
  // A separate word that starts with '-' is not taken as a value, except a lone "-": "--config
  // --help" shows the help, and "--config -x" finds -x unexpected. Attached text is taken whatever
  // it holds, so "-cV" is the value "V" and not a version request. If --config still waits for a
  // value at the end, that is the error, even after an earlier value: "--config a -c". A bare
  // --config followed by a complete one counts as a repeat instead.
  const std::vector<Case> cases = {
      {{}, Action::Run, std::nullopt, ""},
      {{"--"}, Action::Run, std::nullopt, ""},
      // Values, separate and attached; only leading '=' go.
      {{"--config", "x"}, Action::Run, "x", ""},
      {{"--config=x"}, Action::Run, "x", ""},
      {{"--config==x"}, Action::Run, "x", ""},
      {{"--config=a=b"}, Action::Run, "a=b", ""},
      {{"--config="}, Action::Run, "", ""},
      {{"--config=="}, Action::Run, "", ""},
      {{"--config", ""}, Action::Run, "", ""},
      {{"--config", "a,b c"}, Action::Run, "a,b c", ""},
      {{"--config", "-"}, Action::Run, "-", ""},
      {{"--config=-x"}, Action::Run, "-x", ""},
      {{"-c", "x"}, Action::Run, "x", ""},
      {{"-c=x"}, Action::Run, "x", ""},
      {{"-cx"}, Action::Run, "x", ""},
      {{"-c==x"}, Action::Run, "x", ""},
      {{"-c="}, Action::Run, "", ""},
      {{"-cV"}, Action::Run, "V", ""},
      {{"-c", "-"}, Action::Run, "-", ""},
      {{"--config=\xff"}, Action::Run, "\xff", ""},  // Unicode is checked after parsing
      // Help and version: the first decisive word wins.
      {{"--help"}, Action::Help, std::nullopt, kHelp},
      {{"-h"}, Action::Help, std::nullopt, kHelp},
      {{"-hx"}, Action::Help, std::nullopt, kHelp},
      {{"-hc"}, Action::Help, std::nullopt, kHelp},
      {{"--config", "--help"}, Action::Help, std::nullopt, kHelp},
      {{"-h", "--bogus"}, Action::Help, std::nullopt, kHelp},
      {{"--help", "--version"}, Action::Help, std::nullopt, kHelp},
      {{"--version"}, Action::Version, std::nullopt, kVersion},
      {{"-V"}, Action::Version, std::nullopt, kVersion},
      {{"-Vc"}, Action::Version, std::nullopt, kVersion},
      {{"--config", "--version"}, Action::Version, std::nullopt, kVersion},
      {{"--config", "a", "--config", "b", "-V"}, Action::Version, std::nullopt, kVersion},
      {{"-V", "-h"}, Action::Version, std::nullopt, kVersion},
      // Missing values and repeats are found after the last word.
      {{"--config"}, Action::Error, std::nullopt, error_text(kNoValue, with_config)},
      {{"-c"}, Action::Error, std::nullopt, error_text(kNoValue, with_config)},
      {{"--config", "a", "-c"}, Action::Error, std::nullopt, error_text(kNoValue, with_config)},
      {{"--config", "--"}, Action::Error, std::nullopt, error_text(kNoValue, with_config)},
      {{"--config", "a", "--config", "b"}, Action::Error, std::nullopt, error_text(kTwice, with_config)},
      {{"--config=a", "-cb"}, Action::Error, std::nullopt, error_text(kTwice, with_config)},
      {{"--config", "--config", "b"}, Action::Error, std::nullopt, error_text(kTwice, with_config)},
      // Unexpected words.
      {{"foo"}, Action::Error, std::nullopt, error_text(unexpected("foo"), plain)},
      {{"-"}, Action::Error, std::nullopt, error_text(unexpected("-"), plain)},
      {{""}, Action::Error, std::nullopt, error_text(unexpected(""), plain)},
      {{"--config", "a", "b"}, Action::Error, std::nullopt, error_text(unexpected("b"), with_config)},
      {{"--config", "-x"}, Action::Error, std::nullopt, error_text(unexpected("-x"), with_config)},
      {{"-x"}, Action::Error, std::nullopt, error_text(unexpected("-x"), plain)},
      {{"-xh"}, Action::Error, std::nullopt, error_text(unexpected("-x"), plain)},
      {{"-H"}, Action::Error, std::nullopt, error_text(unexpected("-H"), plain)},
      {{"--", "x"}, Action::Error, std::nullopt, error_text(unexpected("x"), plain)},
      {{"--", "--help"}, Action::Error, std::nullopt, error_text(unexpected("--help"), plain)},
      {{"--", "--"}, Action::Error, std::nullopt, error_text(unexpected("--"), plain)},
      {{"--config", "--", "x"}, Action::Error, std::nullopt, error_text(unexpected("x"), with_config)},
      {{"--bogus", "--help"}, Action::Error, std::nullopt, error_text(unexpected("--bogus"), plain)},
      {{"--zzz"}, Action::Error, std::nullopt, error_text(unexpected("--zzz"), plain)},
      {{"--zzz=--config"}, Action::Error, std::nullopt, error_text(unexpected("--zzz"), plain)},
      {{"--CONFIG"}, Action::Error, std::nullopt, error_text(unexpected("--CONFIG"), plain)},
      // Suggestions, and the usage line naming them.
      {{"--confg"}, Action::Error, std::nullopt, error_text(unexpected("--confg"), with_config, "config")},
      {{"--confg=x"}, Action::Error, std::nullopt, error_text(unexpected("--confg"), with_config, "config")},
      {{"--hepl"}, Action::Error, std::nullopt, error_text(unexpected("--hepl"), "qv --help", "help")},
      {{"--versio"}, Action::Error, std::nullopt, error_text(unexpected("--versio"), "qv --version", "version")},
      {{"--config", "a", "--hepl"},
       Action::Error,
       std::nullopt,
       error_text(unexpected("--hepl"), "qv --config <config> --help", "help")},
      {{"-c", "a", "--configg"},
       Action::Error,
       std::nullopt,
       error_text(unexpected("--configg"), with_config, "config")},
      // Words that are not Unicode are shown with replacement characters.
      {{"\xff"
        "a"},
       Action::Error,
       std::nullopt,
       error_text(unexpected("\xEF\xBF\xBD"
                             "a"),
                  plain)},
      {{"\xED\xA0\x80"}, Action::Error, std::nullopt, error_text(unexpected("\xEF\xBF\xBD"), plain)},
      {{"-\xff"}, Action::Error, std::nullopt, error_text(unexpected("-\xEF\xBF\xBD"), plain)},
      {{"--\xff"}, Action::Error, std::nullopt, error_text(unexpected("--\xEF\xBF\xBD"), plain)},
      {{"-\xC3\xA9x"}, Action::Error, std::nullopt, error_text(unexpected("-\xC3\xA9"), plain)},
  };
  // Words are judged from left to right and the first unexpected one ends the parse, so "--bogus
  // --help" is an error while "-h --bogus" is help. In a short cluster only the offending
  // character is named: "-xh" reports "-x", and "-\xC3\xA9x" reports the whole two-byte character.
  // For a long word only the part before '=' is named and compared for a suggestion, so
  // "--zzz=--config" suggests nothing.
  for (const Case& c : cases) {
    // The program word comes first, as the system passes it; the parser takes the name in its
    // usage lines from it.
    std::vector<OsString> words = {"qv"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::string shown;
    // The brackets make an empty word visible in a failure message, as " []".
    for (const OsString& arg : c.args) shown += " [" + arg + "]";
    SCOPED_TRACE("words:" + shown);
    CommandLineOutcome outcome = parse_command_line(words);
    EXPECT_EQ(outcome.action, c.action);
    EXPECT_EQ(outcome.config, c.config);
    EXPECT_EQ(outcome.text, c.text);
  }
}

TEST(CommandLine, ErrorLayoutAsWritten) {
  // The tables build their expected errors with error_text, so a slip in that helper could go
  // unseen if the parser shared it. These two texts are written out in full, one with a suggestion
  // and one without.
  EXPECT_EQ(parse_command_line({"qv", "--confg"}).text,
            "error: Found argument '--confg' which wasn't expected, or isn't valid in this context\n"
            "\tDid you mean --config?\n"
            "\n"
            "USAGE:\n"
            "    qv --config <config>\n"
            "\n"
            "For more information try --help\n");
  EXPECT_EQ(parse_command_line({"qv", "x"}).text,
            "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
            "\n"
            "USAGE:\n"
            "    qv [OPTIONS]\n"
            "\n"
            "For more information try --help\n");
}

TEST(CommandLine, ProgramNameIsTheFileNameAsTyped) {
  struct NameCase {
    std::vector<OsString> words;
    std::string usage;
  };
  // Folders are dropped, but case and extension stay, as in "Demo.exe". An empty program word
  // falls back to "quorvexdemo", and the byte 0xFF is shown as U+FFFD. The rows use '/', which
  // separates on Windows and on POSIX systems alike.
  const std::vector<NameCase> cases = {
      {{"quorvexdemo"}, "quorvexdemo [OPTIONS]"},
      {{"/opt/quorvex/bin/Demo.exe"}, "Demo.exe [OPTIONS]"},
      {{"./demo"}, "demo [OPTIONS]"},
      {{""}, "quorvexdemo [OPTIONS]"},
      {{"bin/d\xffm"}, "d\xEF\xBF\xBDm [OPTIONS]"},
  };
  for (const NameCase& c : cases) {
    std::vector<OsString> words = c.words;
    SCOPED_TRACE(words[0]);
    words.push_back("--help");
    const std::string help = parse_command_line(words).text;
    // The newline at the end of the searched text makes sure that nothing follows the usage on its
    // line.
    EXPECT_NE(help.find("USAGE:\n    " + c.usage + "\n"), std::string::npos) << help;
    // The same words, now ending in an unexpected one, lead to the error text, which must show the
    // same name as the help.
    words.back() = "x";
    const std::string error = parse_command_line(words).text;
    EXPECT_NE(error.find("USAGE:\n    " + c.usage + "\n"), std::string::npos) << error;
  }
}

// read_command_line turns the outcome of the parser into a decision: either run with an optional
// config, or write a text to a stream and end with a code. Invalid Unicode in the config value is
// the exception: the parser lets it through as bytes, and reading it ends the process with code
// 101, so that check needs a child process.
TEST(CommandLineDeathTest, ReadingDecidesHowTheRunGoesOn) {
  // The value is one word with a space in it and must arrive whole, not split again.
  CommandLineDecision run = read_command_line({"qv", "-c", "data dir"});
  EXPECT_TRUE(run.run);
  EXPECT_EQ(run.config, std::optional<std::string>("data dir"));
  CommandLineDecision plain = read_command_line({"qv"});
  EXPECT_TRUE(plain.run);
  // Without the option the config is absent, not empty, so the caller can tell this from
  // "--config=".
  EXPECT_EQ(plain.config, std::nullopt);
  // Help, version and errors are answers of the parser's own, with its codes;
  // nothing is written and nothing ends while reading.
  CommandLineDecision version = read_command_line({"qv", "--version"});
  EXPECT_FALSE(version.run);
  // A requested text goes to standard output with code 0; an error goes to standard error with
  // code 1.
  EXPECT_EQ(version.stream, Stream::Out);
  EXPECT_EQ(version.text, "quorvexdemo 1.0.0\n");
  EXPECT_EQ(version.outcome, 0);
  CommandLineDecision bogus = read_command_line({"qv", "--bogus"});
  EXPECT_FALSE(bogus.run);
  EXPECT_EQ(bogus.stream, Stream::Err);
  EXPECT_NE(bogus.text.find("Found argument '--bogus'"), std::string::npos) << bogus.text;
  EXPECT_EQ(bogus.outcome, 1);
  // An unpaired surrogate in WTF-8, and no valid UTF-8 on any system.
  EXPECT_EXIT(read_command_line({"qv", "--config=\xED\xA0\x80"}), testing::ExitedWithCode(101),
              "unexpected invalid UTF-8 code point");
}

}  // namespace

}  // namespace qv
