/*
 * Checks the plain text work behind starting a Windows child, without starting any process. The
 * environment tests follow the data in order: system strings are parsed into entries,
 * child_environment upper-cases, merges and sorts them and sets the stage, and environment_block
 * writes them out again. The command-line tests cover quoting, and the lookup tests go from
 * splitting PATH through adding the extension to choosing a candidate. File existence is passed in
 * as a callback, so lookups run against made-up files and can be counted.
 */
#include "client/windows_child.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {

using winchild::EnvironmentEntry;

namespace {

// A literal with its embedded NULs, without the terminating one.
template <size_t N>
std::u16string units(const char16_t (&text)[N]) {
  // N includes the terminating NUL, hence N - 1. Constructing from the pointer alone would stop at
  // the first embedded NUL.
  return std::u16string(text, N - 1);
}

// Flattens the entries to one string, so a single comparison covers their order as well as their
// contents.
std::u16string names_and_values(const std::vector<EnvironmentEntry>& entries) {
  std::u16string out;
  for (const EnvironmentEntry& e : entries) out += e.name + u"=" + e.value + u";";
  return out;
}

}  // namespace

TEST(WindowsEnvironment, ParsesSystemStringsKeepingDriveEntries) {
  // An equals sign in first place does not disqualify a string, so the drive entry survives, while
  // "noequals" is dropped. The empty string made by the double NUL ends the block, so "ignored=1"
  // is never reached.
  const std::u16string block = units(u"=C:=C:\\work\0Path=C:\\bin\0noequals\0a==b\0\0ignored=1\0");
  EXPECT_EQ(names_and_values(winchild::parse_environment_strings(block)), u"=C:=C:\\work;Path=C:\\bin;a==b;");
  EXPECT_TRUE(winchild::parse_environment_strings(units(u"\0")).empty());
}

// Only ASCII letters are upper-cased, so "äbc" becomes "äBC". Sorting follows the upper-cased
// names: "=" comes before the letters, "_" after Z, and "ä" last. The inherited quorvex_App has
// the stage's name once upper-cased, so its old value is replaced.
TEST(WindowsEnvironment, UpperCasesSortsAndSetsTheStage) {
  std::vector<EnvironmentEntry> inherited = {
      {u"windir", u"C:\\Windows"}, {u"=C:", u"C:\\work"}, {u"Path", u"C:\\bin"},
      {u"quorvex_App", u"old"},    {u"_x", u"1"},         {u"äbc", u"non-ascii stays"},
  };
  EXPECT_EQ(names_and_values(winchild::child_environment(inherited, u"QUORVEX_APP", u"demo.vekr")),
            u"=C:=C:\\work;PATH=C:\\bin;QUORVEX_APP=demo.vekr;WINDIR=C:\\Windows;_X=1;äBC=non-ascii stays;");
}

// Temp and TEMP become the same name, and the entry listed later supplies the value. An empty
// value, including an empty stage, keeps its entry.
TEST(WindowsEnvironment, LaterCaseVariantWinsAndEmptyValuesStay) {
  std::vector<EnvironmentEntry> inherited = {{u"Temp", u"first"}, {u"TEMP", u"second"}, {u"E", u""}};
  EXPECT_EQ(names_and_values(winchild::child_environment(inherited, u"QUORVEX_APP", u"")),
            u"E=;QUORVEX_APP=;TEMP=second;");
}

// Names are ordered by UTF-16 unit, as the system compares them: U+10000
// (units D800 DC00) comes before U+FF21, unlike in code point or UTF-8 order.
TEST(WindowsEnvironment, SortsByUtf16Units) {
  std::vector<EnvironmentEntry> inherited = {{u"\uFF21", u"2"}, {u"\U00010000", u"1"}};
  std::vector<EnvironmentEntry> env = winchild::child_environment(inherited, u"QUORVEX_APP", u"s");
  // The third entry is the added QUORVEX_APP, which sorts first and so takes index 0.
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[1].name, u"\U00010000");
  EXPECT_EQ(env[2].name, u"\uFF21");
}

// Each entry ends with a NUL and one more closes the block; an empty block still needs two.
// Entries are written in the order given, here with "=C:" after "A", so sorting must already be
// done.
TEST(WindowsEnvironment, BlockEndsWithDoubleNul) {
  EXPECT_EQ(winchild::environment_block({{u"A", u"1"}, {u"=C:", u"C:\\"}}), units(u"A=1\0=C:=C:\\\0\0"));
  EXPECT_EQ(winchild::environment_block({}), units(u"\0\0"));
}

TEST(WindowsEnvironment, FindsVariablesWithoutRegardToCase) {
  std::vector<EnvironmentEntry> env = {{u"PATH", u"C:\\bin"}};
  EXPECT_EQ(winchild::find_variable(env, u"path"), u"C:\\bin");
  // A name must match in full; PATH is not an answer for PATHEXT.
  EXPECT_EQ(winchild::find_variable(env, u"PATHEXT"), std::nullopt);
}

TEST(WindowsCommandLine, QuotesAndEscapes) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"data", "data"},
      {"", "\"\""},
      {"C:\\my data", "\"C:\\my data\""},
      {"C:\\my data\\", "\"C:\\my data\\\\\""},
      {"C:\\data\\", "C:\\data\\"},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"a\\\\b", "a\\\\b"},
      {"\"", "\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winchild::command_line("p", {c.arg}), "\"p\" " + c.written) << c.arg;
  }
}

TEST(WindowsCommandLine, ProgramIsAlwaysQuoted) {
  EXPECT_EQ(winchild::command_line("C:\\Program Files\\Q\\client.exe", {"-datadir", "C:\\d", "--disable-ha"}),
            "\"C:\\Program Files\\Q\\client.exe\" -datadir C:\\d --disable-ha");
  // Since the program is always wrapped, its trailing backslash must be doubled even though the
  // path has no space.
  EXPECT_EQ(winchild::command_line("C:\\q\\", {}), "\"C:\\q\\\\\"");
  EXPECT_EQ(winchild::command_line("", {}), "\"\"");
}

// Empty entries are kept, so a trailing semicolon adds one and an empty list yields one. Quotes
// are removed wherever they stand, and a semicolon between them does not split: C:\som"e;di"r is
// the single entry C:\some;dir.
TEST(WindowsProgramLookup, SplitsPathLists) {
  using List = std::vector<OsString>;
  EXPECT_EQ(winchild::split_path_list("C:\\a;C:\\b"), (List{"C:\\a", "C:\\b"}));
  EXPECT_EQ(winchild::split_path_list("C:\\a;;C:\\b;"), (List{"C:\\a", "", "C:\\b", ""}));
  EXPECT_EQ(winchild::split_path_list(""), (List{""}));
  EXPECT_EQ(winchild::split_path_list("C:\\foo;C:\\som\"e;di\"r;\"C:\\x\""),
            (List{"C:\\foo", "C:\\some;dir", "C:\\x"}));
}

// Only the last dot of the final component starts an extension, so the dot in the folder "q.d" is
// ignored and "a.b.c" becomes "a.b.exe". A leading dot does not count, which makes ".hidden" gain
// an extension instead of losing its name. A trailing separator is dropped. Paths without a file
// name, such as "C:\" or "..", come back unchanged.
TEST(WindowsProgramLookup, ReplacesOrAppendsTheExtension) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"client", "client.exe"},
      {"C:\\q\\client.exe", "C:\\q\\client.exe"},
      {"C:\\q\\client.bat", "C:\\q\\client.exe"},
      {"C:\\q.d\\client", "C:\\q.d\\client.exe"},
      {"a.b.c", "a.b.exe"},
      {"name.", "name.exe"},
      {".hidden", ".hidden.exe"},
      {"C:\\q\\client\\", "C:\\q\\client.exe"},
      {"C:client", "C:client.exe"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"..", ".."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(winchild::with_exe_extension(c.path), c.expected) << c.path;
}

TEST(WindowsProgramLookup, TakesTheFirstExistingCandidate) {
  const std::set<OsString> files = {"C:\\two\\client.exe", "C:\\three\\client.exe", "client.exe", "C:\\abs\\client.exe",
                                    "C:\\semi;colon\\tool.exe"};
  // Keeps growing across all the lookups below, so it can be compared with a full list only after
  // the first one.
  std::vector<OsString> asked;
  auto exists = [&](const OsString& p) {
    asked.push_back(p);
    return files.count(p) > 0;
  };

  EXPECT_EQ(winchild::find_program("client", OsString("C:\\one;C:\\two\\;C:\\three"), exists), "C:\\two\\client.exe");
  // The search stops at the first hit, so C:\three is never asked about although it holds the
  // program too.
  EXPECT_EQ(asked, (std::vector<OsString>{"C:\\one\\client.exe", "C:\\two\\client.exe"}));

  // An empty entry stands for the program name as given.
  EXPECT_EQ(winchild::find_program("client", OsString("C:\\one;;C:\\two"), exists), "client.exe");
  // The extension is replaced and not appended: "tool.cmd" is looked up as tool.exe.
  EXPECT_EQ(winchild::find_program("tool.cmd", OsString("\"C:\\semi;colon\""), exists), "C:\\semi;colon\\tool.exe");
  // An absolute program replaces every entry.
  EXPECT_EQ(winchild::find_program("C:\\abs\\client", OsString("C:\\one"), exists), "C:\\abs\\client.exe");
  EXPECT_EQ(winchild::find_program("C:\\abs\\client.exe", OsString("C:\\one;C:\\two"), exists), "C:\\abs\\client.exe");
}

// When the search fails, the name comes back exactly as given, without the .exe that was tried.
TEST(WindowsProgramLookup, KeepsTheProgramWhenNothingIsFound) {
  auto nothing = [](const OsString&) { return false; };
  EXPECT_EQ(winchild::find_program("client", std::nullopt, nothing), "client");
  EXPECT_EQ(winchild::find_program("C:\\q\\client", OsString("C:\\a;C:\\b"), nothing), "C:\\q\\client");
  int calls = 0;
  // This callback would accept the first path it is asked about, so the unchanged name and the
  // zero count show that without a PATH nothing is probed.
  EXPECT_EQ(winchild::find_program("client", std::nullopt, [&](const OsString&) { return ++calls > 0; }), "client");
  EXPECT_EQ(calls, 0);
}

}  // namespace qv
