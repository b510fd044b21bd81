// The command-line parser and its texts.
#include "cli/command_line.h"

#include <algorithm>
#include <cstddef>

#include "base/os_string.h"
#include "base/outcome.h"
#include "base/paths.h"
#include "base/version.h"
#include "notify/console.h"
#include "notify/process_exit.h"

namespace qv {

namespace {

constexpr std::string_view kName = "quorvexdemo";
constexpr std::string_view kConfigForm = "--config <config>";

// The --version line, the name and the version the build gives (as its version resource does).
std::string version_line() { return std::string(kName) + " " + std::string(kLauncherVersion) + "\n"; }

// Makes a word printable in a message even when its bytes are not valid Unicode. The result is for
// display, not for opening files.
std::string lossy(std::string_view bytes) { return code_points_to_utf8(os_to_code_points_lossy(bytes)); }

// Jaro similarity, from 0 for nothing in common to 1 for equal texts. "confg" against "config" has
// 5 matches, all in order, so it scores (5/5 + 5/6 + 1) / 3, about 0.944.
double jaro(std::u32string_view a, std::u32string_view b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters match only within this distance of each other. The test before the
  // subtraction keeps the unsigned value from wrapping when the longer text has a single
  // character.
  const size_t window = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t from = i > window ? i - window : 0;
    const size_t to = std::min(b.size(), i + window + 1);
    for (size_t j = from; j < to; ++j) {
      // A character of b is claimed once, so a repeated letter in a cannot match the same one
      // twice.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t out_of_order = 0;
  // Walks the matched characters of both texts in step. Both sides have the same number of them,
  // so j finds one before b ends. Two swapped letters count as two differences here, hence the
  // halving below.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(out_of_order) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

// Raises the Jaro score for up to four equal leading characters, as typing errors are less common
// at the start. "confg" against "config" shares four, so 0.944 becomes about 0.967.
double jaro_winkler(std::u32string_view a, std::u32string_view b) {
  const double similarity = jaro(a, b);
  size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return similarity + static_cast<double>(prefix) * 0.1 * (1.0 - similarity);
}

// The long options a mistyped one is compared with, in the order ties go.
struct LongOption {
  std::u32string_view name;
  std::string_view form;  // as the usage line shows it
};
constexpr LongOption kLongOptions[] = {
    {U"config", kConfigForm},
    {U"help", "--help"},
    {U"version", "--version"},
};

// Gives the closest long option, or null when none scores above 0.8. The comparison is strict, so
// the earlier row wins a tie. The pointer is into the constant table and stays valid.
const LongOption* suggestion_for(std::string_view typed) {
  const std::u32string name = os_to_code_points_lossy(typed);
  const LongOption* best = nullptr;
  double best_score = 0.8;
  for (const LongOption& option : kLongOptions) {
    const double score = jaro_winkler(name, option.name);
    if (score > best_score) best = &option, best_score = score;
  }
  return best;
}

// The name shown in usage lines is the file name of the first word; the built-in name stands in
// when there is no first word or its path has no file name.
std::string program_name(const std::vector<OsString>& words) {
  if (words.empty()) return std::string(kName);
  std::optional<std::string_view> name = path_file_name(words[0]);
  return name ? lossy(*name) : std::string(kName);
}

std::string help_text(std::string_view program) {
  std::string text;
  text += version_line();
  text += "Quorvex demo launcher\n\nUSAGE:\n    ";
  text += program;
  text +=
      " [OPTIONS]\n"
      "\n"
      "FLAGS:\n"
      "    -h, --help       Prints help information\n"
      "    -V, --version    Prints version information\n"
      "\n"
      "OPTIONS:\n"
      "    -c, --config <config>    config file\n";
  return text;
}

// Goes through the words once, left to right. It keeps a reference to them, so they must outlive
// it, and its count and value build up during run, so a parser is used for one run.
class Parser {
 public:
  explicit Parser(const std::vector<OsString>& words) : words_(words), program_(program_name(words)) {}

  CommandLineOutcome run() {
    bool options_ended = false;
    bool awaiting_value = false;
    for (size_t i = 1; i < words_.size(); ++i) {
      const OsString& word = words_[i];
      // No positional arguments exist, so whatever follows "--" is an error; a "--" at the very
      // end is accepted.
      if (options_ended) return unexpected(lossy(word));
      // A dash word is an option of its own, except the lone "-"; the value
      // is still owed after it.
      if (awaiting_value && (word.empty() || word[0] != '-' || word == "-")) {
        awaiting_value = false;
        config_ = word;
        continue;
      }
      if (word == "--") {
        options_ended = true;
      } else if (word.starts_with("--")) {
        const size_t equals = word.find('=');
        const std::string_view name =
            std::string_view(word).substr(2, equals == OsString::npos ? OsString::npos : equals - 2);
        if (name == "config") {
          ++config_count_;
          if (equals == OsString::npos) {
            awaiting_value = true;
          } else {
            config_ = attached_value(std::string_view(word).substr(equals + 1));
          }
        } else if (name == "help") {
          // Help and version answer at once, so they win over a missing or repeated config value,
          // but not over an unexpected word before them. "--config --help" prints the help.
          return {CommandLineOutcome::Action::Help, std::nullopt, help_text(program_)};
        } else if (name == "version") {
          return {CommandLineOutcome::Action::Version, std::nullopt, version_line()};
        } else {
          return unexpected("--" + lossy(name), suggestion_for(name));
        }
      } else if (word.size() > 1 && word[0] == '-') {
        // Every known short option settles the whole word, so only its first letter counts.
        const std::string_view letters = std::string_view(word).substr(1);
        if (letters[0] == 'c') {
          ++config_count_;
          if (letters.size() == 1) {
            awaiting_value = true;
          } else {
            config_ = attached_value(letters.substr(1));
          }
        } else if (letters[0] == 'h') {
          return {CommandLineOutcome::Action::Help, std::nullopt, help_text(program_)};
        } else if (letters[0] == 'V') {
          return {CommandLineOutcome::Action::Version, std::nullopt, version_line()};
        } else {
          std::string shown = "-";
          // Takes the first code point and not the first byte, so a letter of several bytes is
          // shown whole.
          shown += code_points_to_utf8(os_to_code_points_lossy(letters).substr(0, 1));
          return unexpected(shown);
        }
      } else {
        // Reached by plain words, the empty word and a lone "-" when no value is owed.
        return unexpected(lossy(word));
      }
    }
    // Left until all words are read, so that a later help or version option can still answer. It
    // comes before the repeat check: "-c a -c" is reported as a missing value.
    if (awaiting_value) {
      return error("The argument '--config <config>' requires a value but none was supplied", nullptr);
    }
    if (config_count_ > 1) {
      return error("The argument '--config <config>' was provided more than once, but cannot be used multiple times",
                   nullptr);
    }
    return {CommandLineOutcome::Action::Run, config_, {}};
  }

 private:
  // Drops every leading equals sign, so "-c=a", "-ca" and "--config==a" all give "a"; later ones
  // stay, as in "a=b". With nothing left the value is empty, which still counts as given.
  static OsString attached_value(std::string_view text) {
    const size_t start = text.find_first_not_of('=');
    return OsString(start == std::string_view::npos ? std::string_view() : text.substr(start));
  }

  CommandLineOutcome unexpected(const std::string& word, const LongOption* suggestion = nullptr) {
    return error("Found argument '" + word + "' which wasn't expected, or isn't valid in this context", suggestion);
  }

  // The usage line names the options in play: config if it was seen so far, then the suggested one
  // unless it is already there. With neither it shows "[OPTIONS]".
  CommandLineOutcome error(const std::string& sentence, const LongOption* suggestion) {
    std::string text = "error: " + sentence + "\n";
    std::string usage = program_;
    std::vector<std::string_view> named;
    if (config_count_ > 0) named.push_back(kConfigForm);
    if (suggestion != nullptr) {
      text += "\tDid you mean --" + code_points_to_utf8(suggestion->name) + "?\n";
      if (std::find(named.begin(), named.end(), suggestion->form) == named.end()) named.push_back(suggestion->form);
    }
    if (named.empty()) usage += " [OPTIONS]";
    for (std::string_view form : named) (usage += ' ') += form;
    text += "\nUSAGE:\n    " + usage + "\n\nFor more information try --help\n";
    return {CommandLineOutcome::Action::Error, std::nullopt, text};
  }

  const std::vector<OsString>& words_;
  std::string program_;
  int config_count_ = 0;
  std::optional<OsString> config_;
};

}  // namespace

CommandLineOutcome parse_command_line(const std::vector<OsString>& words) { return Parser(words).run(); }

CommandLineDecision read_command_line(const std::vector<OsString>& words) {
  CommandLineOutcome parsed = parse_command_line(words);
  switch (parsed.action) {
    case CommandLineOutcome::Action::Run: break;
    case CommandLineOutcome::Action::Help:
    case CommandLineOutcome::Action::Version:
      return {false, std::nullopt, Stream::Out, std::move(parsed.text), outcome::kSuccess};
    case CommandLineOutcome::Action::Error:
      return {false, std::nullopt, Stream::Err, std::move(parsed.text), outcome::kFailed};
  }
  // The default decision means run without a config value.
  if (!parsed.config) return {};
  // Converted only for a real run, so help, version and error answers are given even when the
  // config value is not Unicode.
  std::optional<std::string> text = os_to_unicode(*parsed.config);
  if (!text) fatal_stop("unexpected invalid UTF-8 code point");
  return {true, std::move(text), Stream::Out, {}, outcome::kSuccess};
}

}  // namespace qv
