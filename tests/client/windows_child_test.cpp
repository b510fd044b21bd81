#include "client/windows_child.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {

using winchild::EnvironmentEntry;

namespace {

// A literal with its embedded NULs, without the terminating one.
template <size_t N>
std::string units(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string names_and_values(const std::vector<EnvironmentEntry>& entries) {
  std::string out;
  for (const EnvironmentEntry& e : entries) out += e.name + "=" + e.value + ";";
  return out;
}

std::vector<std::string> names(const std::vector<EnvironmentEntry>& entries) {
  std::vector<std::string> out;
  for (const EnvironmentEntry& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace

TEST(WindowsEnvironment, ParsesSystemStringsKeepingDriveEntries) {
  const std::string block = units("=C:=C:\\work\0Path=C:\\bin\0noequals\0a==b\0\0ignored=1\0");
  EXPECT_EQ(names_and_values(winchild::parse_environment_strings(block)), "=C:=C:\\work;Path=C:\\bin;a==b;");
  EXPECT_TRUE(winchild::parse_environment_strings(units("\0")).empty());
  // A name of one non-ASCII character is still a name before its "=".
  EXPECT_EQ(names_and_values(winchild::parse_environment_strings(units("\xC3\xA4=1\0"))), "\xC3\xA4=1;");
}

TEST(WindowsEnvironment, UpperCasesSortsAndSetsTheStage) {
  std::vector<EnvironmentEntry> inherited = {
      {"windir", "C:\\Windows"}, {"=C:", "C:\\work"}, {"Path", "C:\\bin"},
      {"quorvex_App", "old"},    {"_x", "1"},         {"äbc", "non-ascii stays"},
  };
  EXPECT_EQ(names_and_values(winchild::child_environment(inherited, "QUORVEX_APP", "demo.vekr")),
            "=C:=C:\\work;PATH=C:\\bin;QUORVEX_APP=demo.vekr;WINDIR=C:\\Windows;_X=1;äBC=non-ascii stays;");
}

TEST(WindowsEnvironment, LaterCaseVariantWinsAndEmptyValuesStay) {
  std::vector<EnvironmentEntry> inherited = {{"Temp", "first"}, {"TEMP", "second"}, {"E", ""}};
  EXPECT_EQ(names_and_values(winchild::child_environment(inherited, "QUORVEX_APP", "")),
            "E=;QUORVEX_APP=;TEMP=second;");
}

// Names are ordered by UTF-16 unit, as the system compares them: U+10000
// (units D800 DC00) comes before U+FF21 and before an unpaired DC00, unlike in
// code point or WTF-8 byte order; an unpaired D800 comes before U+10000.
TEST(WindowsEnvironment, SortsByUtf16Units) {
  const std::string lone_high = "\xED\xA0\x80";
  const std::string lone_low = "\xED\xB0\x80";
  std::vector<EnvironmentEntry> inherited = {{"\uFF21", "2"}, {lone_low, "3"}, {"\U00010000", "1"}, {lone_high, "0"}};
  EXPECT_EQ(names(winchild::child_environment(inherited, "QUORVEX_APP", "s")),
            (std::vector<std::string>{"QUORVEX_APP", lone_high, "\U00010000", lone_low, "\uFF21"}));
}

TEST(WindowsEnvironment, BlockEndsWithDoubleNul) {
  EXPECT_EQ(winchild::environment_block({{"A", "1"}, {"=C:", "C:\\"}}), units("A=1\0=C:=C:\\\0\0"));
  EXPECT_EQ(winchild::environment_block({}), units("\0\0"));
}

TEST(WindowsEnvironment, FindsVariablesWithoutRegardToCase) {
  std::vector<EnvironmentEntry> env = {{"PATH", "C:\\bin"}};
  EXPECT_EQ(winchild::find_variable(env, "path"), "C:\\bin");
  EXPECT_EQ(winchild::find_variable(env, "PATHEXT"), std::nullopt);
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
