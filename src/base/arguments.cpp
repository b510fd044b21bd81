// Splitting a Windows command line into words, by the system's own rules.
#include "base/arguments.h"

namespace qv {

std::vector<std::u16string> split_windows_command_line(std::u16string_view line) {
  std::vector<std::u16string> words;
  if (line.empty()) return words;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };

  // The program name knows no escapes: a quoted one ends at the next quote,
  // whatever follows it; a bare one at the first blank.
  size_t i = 0;
  if (line[0] == u'"') {
    const size_t close = line.find(u'"', 1);
    words.emplace_back(line.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
    i = close == std::u16string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !blank(line[i])) ++i;
    words.emplace_back(line.substr(0, i));
  }
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return words;

  std::u16string word;
  // Quotes of one run, counted as the system does: odd means inside a quoted
  // stretch; every third quote of a run is a literal one and leaves it.
  int quotes = 0;
  size_t backslashes = 0;
  while (i < line.size()) {
    const char16_t c = line[i];
    if (blank(c) && quotes == 0) {
      words.push_back(std::move(word));
      word.clear();
      backslashes = 0;
      while (i < line.size() && blank(line[i])) ++i;
      if (i == line.size()) return words;
      continue;
    }
    if (c == u'\\') {
      word += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c == u'"') {
      // 2n backslashes before a quote are n, and the quote delimits; 2n+1 are
      // n and a literal quote.
      word.resize(word.size() - (backslashes + 1) / 2);
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        word += u'"';
      }
      backslashes = 0;
      ++i;
      for (; i < line.size() && line[i] == u'"'; ++i) {
        if (++quotes == 3) {
          word += u'"';
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    word += c;
    backslashes = 0;
    ++i;
  }
  words.push_back(std::move(word));
  return words;
}

}  // namespace qv
