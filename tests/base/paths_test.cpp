// Path rules of both systems, by table.
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {

namespace {

// A prefix alone does not make a path absolute: "C:x" names a drive but is relative to the current
// directory there. "\x" starts at a root but names no drive, so it is not absolute either.
TEST(WindowsPath, PrefixAndAbsolute) {
  struct Case {
    std::string_view path;
    bool prefix;
    bool absolute;
  };
  // A share prefix needs both server and share, so "\\server\" has none, while "\\server\share" is
  // absolute even without a separator after it. A drive must be a letter, which rules out "1:\x".
  const std::vector<Case> cases = {
      {"C:\\x", true, true},
      {"c:/x", true, true},
      {"C:\\", true, true},
      {"C:x", true, false},
      {"C:", true, false},
      {"\\\\server\\share\\x", true, true},
      {"\\\\server\\share", true, true},
      {"//server/share/x", true, true},
      {"\\\\server", false, false},
      {"\\\\server\\", false, false},
      {"\\\\.\\COM1", true, true},
      {"\\\\?\\C:\\x", true, true},
      {"\\\\?\\C:", true, true},
      {"\\\\?\\UNC\\server\\share\\x", true, true},
      {"\\\\?\\Volume{x}\\y", true, true},
      {"\\x", false, false},
      {"/x", false, false},
      {"x", false, false},
      {"", false, false},
      {"1:\\x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(winpath::has_prefix(c.path), c.prefix);
    EXPECT_EQ(winpath::is_absolute(c.path), c.absolute);
  }
}

TEST(WindowsPath, Join) {
  struct Case {
    std::string_view base, path, joined;
  };
  // A path with a prefix of its own replaces the base, even the drive-relative "D:data". One that
  // starts with a separator keeps only the prefix of the base: "C:\work" and "\data" give
  // "C:\data". Any other path is appended, with a backslash between unless the base is empty, ends
  // in a separator or is a bare drive: "C:" and "data" give "C:data", since a backslash there
  // would change the meaning. After a "\\?\" base '/' does not count as a separator, so "work/"
  // still gets a backslash.
  const std::vector<Case> cases = {
      {"C:\\work", "data", "C:\\work\\data"},
      {"C:\\work\\", "data", "C:\\work\\data"},
      {"C:\\work/", "data", "C:\\work/data"},
      {"C:\\work", "", "C:\\work\\"},
      {"", "data", "data"},
      {"", "", ""},
      {"C:", "data", "C:data"},
      {"C:\\", "data", "C:\\data"},
      {"C:\\work", "\\data", "C:\\data"},
      {"C:\\work", "/data", "C:/data"},
      {"work", "\\data", "\\data"},
      {"\\\\server\\share\\work", "\\data", "\\\\server\\share\\data"},
      {"\\\\server\\share", "data", "\\\\server\\share\\data"},
      {"\\\\?\\C:\\work", "\\data", "\\\\?\\C:\\data"},
      {"\\\\?\\C:\\work", "data", "\\\\?\\C:\\work\\data"},
      {"\\\\?\\C:\\work/", "data", "\\\\?\\C:\\work/\\data"},
      {"C:\\work", "D:data", "D:data"},
      {"E:\\app", "D:data", "D:data"},
      {"C:\\work", "D:\\data", "D:\\data"},
      {"C:\\work", "\\\\server\\share\\d", "\\\\server\\share\\d"},
      {"C:\\work", "\\\\?\\UNC\\s\\x", "\\\\?\\UNC\\s\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.path));
    EXPECT_EQ(winpath::join(c.base, c.path), c.joined);
  }
}

TEST(WindowsPath, ParentAndFileName) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> parent;
    std::optional<std::string_view> name;
  };
  // An absent value and an empty one differ: "q.exe" has the empty parent, while a bare prefix or
  // root such as "C:\" has neither parent nor name. Separators at the end or doubled are skipped,
  // so "C:\app\" has the name "app" and the parent "C:\". The root separator stays with the
  // parent, as in "C:\" for "C:\q.exe".
  const std::vector<Case> cases = {
      {"C:\\app\\q.exe", "C:\\app", "q.exe"},
      {"C:\\app\\sub\\\\q.exe", "C:\\app\\sub", "q.exe"},
      {"C:\\q.exe", "C:\\", "q.exe"},
      {"C:/app/q.exe", "C:/app", "q.exe"},
      {"C:\\app\\", "C:\\", "app"},
      {"C:q.exe", "C:", "q.exe"},
      {"q.exe", "", "q.exe"},
      {"\\q.exe", "\\", "q.exe"},
      {"\\\\server\\share\\q.exe", "\\\\server\\share\\", "q.exe"},
      {"\\\\?\\C:\\app\\q.exe", "\\\\?\\C:\\app", "q.exe"},
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\", "a/b"},  // '/' is no separator in verbatim paths
      {"", std::nullopt, std::nullopt},
      {"C:", std::nullopt, std::nullopt},
      {"C:\\", std::nullopt, std::nullopt},
      {"\\", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"\\\\server\\share", std::nullopt, std::nullopt},
      {"\\\\server\\share\\", std::nullopt, std::nullopt},
      {"\\\\?\\C:\\", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    std::optional<OsString> parent = winpath::parent(c.path);
    // The parent is an owned string, so it is turned into a view to compare with the table; the
    // local variable keeps that view valid.
    EXPECT_EQ(parent ? std::optional<std::string_view>(*parent) : std::nullopt, c.parent);
    EXPECT_EQ(winpath::file_name(c.path), c.name);
  }
}

// Only '/' separates here. A backslash or a drive letter is an ordinary character, so "C:\x" is
// relative and "\data" is appended to the base like any other name.
TEST(PosixPath, Rules) {
  EXPECT_TRUE(posixpath::is_absolute("/x"));
  EXPECT_TRUE(posixpath::is_absolute("/"));
  EXPECT_FALSE(posixpath::is_absolute("x/y"));
  EXPECT_FALSE(posixpath::is_absolute(""));
  EXPECT_FALSE(posixpath::is_absolute("C:\\x"));

  struct JoinCase {
    std::string_view base, path, joined;
  };
  for (const JoinCase& c : std::vector<JoinCase>{
           {"/work", "data", "/work/data"},
           {"/work/", "data", "/work/data"},
           {"/work", "", "/work/"},
           {"", "data", "data"},
           {"/work", "/data", "/data"},
           {"/work", "\\data", "/work/\\data"},
       }) {
    EXPECT_EQ(posixpath::join(c.base, c.path), c.joined) << c.base << " + " << c.path;
  }

  struct ParentCase {
    std::string_view path;
    std::optional<std::string_view> parent;
    std::optional<std::string_view> name;
  };
  // In "/opt//q//" the separators at the end are skipped to find "q", and both of those before it
  // are dropped, which leaves "/opt". "/demo" keeps its root as the parent.
  for (const ParentCase& c : std::vector<ParentCase>{
           {"/opt/q/demo", "/opt/q", "demo"},
           {"/opt//q//", "/opt", "q"},
           {"/demo", "/", "demo"},
           {"demo", "", "demo"},
           {"a/b", "a", "b"},
           {"a\\b", "", "a\\b"},
           {"", std::nullopt, std::nullopt},
           {"/", std::nullopt, std::nullopt},
           {"//", std::nullopt, std::nullopt},
       }) {
    std::optional<OsString> parent = posixpath::parent(c.path);
    EXPECT_EQ(parent ? std::optional<std::string_view>(*parent) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(posixpath::file_name(c.path), c.name) << c.path;
  }
}

}  // namespace

}  // namespace qv
