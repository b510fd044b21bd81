// Feeds arbitrary argument words to the command-line parser, either as NUL
// separated words or as a Windows command line split by the system's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/arguments.h"
#include "base/os_string.h"
#include "cli/command_line.h"

using namespace qv;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<OsString> nul_separated_words(std::string_view bytes) {
  std::vector<OsString> words;
  for (;;) {
    const size_t end = bytes.find('\0');
    words.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) return words;
    bytes.remove_prefix(end + 1);
  }
}

std::vector<OsString> windows_words(std::string_view bytes) {
  std::u16string line;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    line.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  std::vector<OsString> words;
  for (const std::u16string& word : split_windows_command_line(line)) {
    OsString converted = utf16_to_wtf8(word);
    // The system boundary must give back exactly the words it was handed.
    require(wtf8_to_utf16(converted) == word);
    words.push_back(std::move(converted));
  }
  require(words.empty() == line.empty());
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<OsString> words = data[0] & 1 ? windows_words(rest) : nul_separated_words(rest);

  const CommandLineOutcome outcome = parse_command_line(words);
  switch (outcome.action) {
    case CommandLineOutcome::Action::Run:
      require(outcome.text.empty());
      if (outcome.config) {
        // The value is a word, or the tail of one ("--config=x", "-cx").
        bool found = false;
        for (size_t i = 1; i < words.size() && !found; ++i) found = words[i].ends_with(*outcome.config);
        require(found);
      }
      break;
    case CommandLineOutcome::Action::Help:
    case CommandLineOutcome::Action::Version:
      require(!outcome.config);
      require(outcome.text.starts_with("quorvexdemo 1.0.0\n"));
      break;
    case CommandLineOutcome::Action::Error:
      require(!outcome.config);
      require(outcome.text.starts_with("error: ") && outcome.text.ends_with("\n\nFor more information try --help\n"));
      break;
  }
  // Whatever the words held, what is written is text.
  require(is_valid_utf8(outcome.text));
  return 0;
}
