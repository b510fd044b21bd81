// The pure splitter against the system's own CommandLineToArgvW, and this process's words.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/arguments.h"
#include "base/paths.h"

namespace qv {

namespace {

// CommandLineToArgvW works on wchar_t, which is 16 bits wide on Windows, so the casts relabel the
// same UTF-16 units without converting them.
std::vector<std::u16string> system_split(const std::u16string& line) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  std::vector<std::u16string> result;
  for (int i = 0; i < count; ++i) result.emplace_back(reinterpret_cast<const char16_t*>(words[i]));
  // The pointer array and the words it points to are one allocation, so this single call frees
  // both. It must come after the words were copied into result.
  LocalFree(words);
  return result;
}

TEST(WindowsCommandLine, AgreesWithTheSystemSplitter) {
  // An empty line is left out: for one, CommandLineToArgvW returns the path of the running
  // executable, which can't be compared with a splitter that gives no words.
  const std::vector<std::u16string> lines = {
      u"p",
      u"p a  b\tc",
      u"p a   ",
      u"p \"\"",
      u"p \"\" \"\"",
      u"\"C:\\Program Files\\q.exe\" -c x",
      u"\"a\"b c",
      u"\"unclosed name",
      u"C:\\dir\\\"x\" y",
      u"  a",
      u"p\ta",
      u"p \"a b\"",
      u"p a\"b c\"d",
      u"p \"open end",
      u"p a\\\\b \\\\server\\share",
      u"p a\\\"b",
      u"p a\\\\\"b c\"",
      u"p a\\\\\\\"b",
      u"p \"C:\\dir\\\\\" x",
      u"p \"C:\\dir\\\" x",
      u"p \"a\"\"b c\"",
      u"p \"\"\"a\"\"\"",
      u"p \"\"\"\"",
      u"p \"\"\"\" b",
      u"p \\\"\"a b",
      u"p \"\"\"\"\"\" x \"\"\"\"\"",
      u"p \"a\\\\\"\"b\" c",
      u"p \\\\\\\\\"\" x",
  };
  for (const std::u16string& line : lines) {
    SCOPED_TRACE(std::string(line.begin(), line.end()));
    EXPECT_EQ(split_windows_command_line(line), system_split(line));
  }
}

TEST(WindowsCommandLine, ProcessWordsStartWithThisProgram) {
  std::vector<OsString> words = process_argument_words();
  ASSERT_FALSE(words.empty());
  std::optional<std::string_view> name = path_file_name(words[0]);
  ASSERT_TRUE(name);
  // 13 is the length of "quorvex_tests", so an extension such as .exe after it does not matter.
  EXPECT_EQ(name->substr(0, 13), "quorvex_tests");
}

}  // namespace

}  // namespace qv
