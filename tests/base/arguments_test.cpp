// The Windows command-line splitting rules, as a pure function.
#include "base/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {

namespace {

std::vector<std::u16string> split(std::u16string_view line) { return split_windows_command_line(line); }
using Words = std::vector<std::u16string>;

TEST(WindowsCommandLine, SplitsAsTheSystemDoes) {
  struct SplitCase {
    std::u16string_view line;
    Words words;
  };
  const std::vector<SplitCase> cases = {
      {u"", {}},
      {u"p", {u"p"}},
      {u"p a  b\tc", {u"p", u"a", u"b", u"c"}},
      {u"p a   ", {u"p", u"a"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"\" \"\"", {u"p", u"", u""}},
      // The program word: quotes end it wherever they close, backslashes are plain.
      {u"\"C:\\Program Files\\q.exe\" -c x", {u"C:\\Program Files\\q.exe", u"-c", u"x"}},
      {u"\"a\"b c", {u"a", u"b", u"c"}},
      {u"\"unclosed name", {u"unclosed name"}},
      {u"C:\\dir\\\"x\" y", {u"C:\\dir\\\"x\"", u"y"}},
      {u"  a", {u"", u"a"}},
      {u"p\ta", {u"p", u"a"}},
      // Quoted stretches.
      {u"p \"a b\"", {u"p", u"a b"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p \"open end", {u"p", u"open end"}},
      // Backslashes: literal unless before a quote; 2n then a quote give n and
      // a delimiter, 2n+1 give n and a literal quote.
      {u"p a\\\\b \\\\server\\share", {u"p", u"a\\\\b", u"\\\\server\\share"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"C:\\dir\\\\\" x", {u"p", u"C:\\dir\\", u"x"}},
      {u"p \"C:\\dir\\\" x", {u"p", u"C:\\dir\" x"}},
      // A doubled quote inside a quoted stretch is a literal quote and closes it.
      {u"p \"a\"\"b c\"", {u"p", u"a\"b", u"c"}},
      {u"p \"\"\"a\"\"\"", {u"p", u"\"a\""}},
      {u"p \"\"\"\"", {u"p", u"\""}},
      {u"p \"\"\"\" b", {u"p", u"\" b"}},
      {u"p \\\"\"a b", {u"p", u"\"a b"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
    EXPECT_EQ(split(c.line), c.words);
  }
}

}  // namespace

}  // namespace qv
