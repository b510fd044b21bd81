// Finding the data directory: fallbacks over a stand-in file system, then the real one.
#include "cli/data_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace qv {

namespace {

// A file system of named paths, recording what was asked of it.
struct FakeSystem {
  // The Windows rules are the default because the fatal-stop test below builds a FakeSystem
  // without naming any and feeds it drive-letter paths.
  PathRules rules = kWindowsPathRules;
  std::optional<OsString> cwd;
  std::optional<OsString> program;
  std::set<OsString> existing;
  // Holds each path in the order it was asked about, repeats included, so a test can check the
  // search order as well as the result.
  std::vector<OsString> probed;
  int program_asked = 0;

  // The three callbacks capture this, so the FakeSystem must outlive the returned sources and must
  // not be moved or copied while they are in use. Counters and probes land in the object itself,
  // which is where the tests read them afterwards.
  DataDirSources sources() {
    DataDirSources s;
    s.rules = rules;
    s.current_directory = [this] { return cwd; };
    s.own_program_path = [this] {
      ++program_asked;
      return program;
    };
    s.exists = [this](const OsString& path) {
      probed.push_back(path);
      return existing.count(path) > 0;
    };
    return s;
  }
};

// The fields up to existing set up the fake system. The rest is what resolve_data_dir must return
// and the exact probes it must make, first under the working directory and then beside the
// program.
struct Case {
  const char* what;
  PathRules rules;
  std::optional<std::string> config;
  std::optional<OsString> cwd, program;
  std::set<OsString> existing;
  OsString path;
  bool exists;
  std::vector<OsString> probed;
};

// With nothing found, the answer is the candidate beside the program with exists false: "cfg" is
// probed as C:\work\cfg, then E:\app\cfg, and the latter is returned. An absolute path gets one
// probe and no fallback; that row marks C:\work\D:\d as existing to catch plain concatenation.
// "D:data" replaces the base in both joins, so the same path is probed twice. With an unreadable
// working directory the bare name "data" is probed.
TEST(DataDir, TriesTheWorkingDirectoryThenTheProgramFolder) {
  const PathRules win = kWindowsPathRules, posix = kPosixPathRules;
  const OsString cwd = "C:\\work", exe = "E:\\app\\q.exe";
  const std::vector<Case> cases = {
      {"default under cwd",
       win,
       std::nullopt,
       cwd,
       exe,
       {"C:\\work\\data"},
       "C:\\work\\data",
       true,
       {"C:\\work\\data"}},
      {"default beside program",
       win,
       std::nullopt,
       cwd,
       exe,
       {"E:\\app\\data"},
       "E:\\app\\data",
       true,
       {"C:\\work\\data", "E:\\app\\data"}},
      {"found nowhere", win, "cfg", cwd, exe, {}, "E:\\app\\cfg", false, {"C:\\work\\cfg", "E:\\app\\cfg"}},
      {"empty value is the cwd", win, "", cwd, exe, {"C:\\work\\"}, "C:\\work\\", true, {"C:\\work\\"}},
      {"absolute, missing", win, "D:\\d", cwd, exe, {"C:\\work\\D:\\d"}, "D:\\d", false, {"D:\\d"}},
      {"absolute UNC",
       win,
       "\\\\srv\\share\\d",
       cwd,
       exe,
       {"\\\\srv\\share\\d"},
       "\\\\srv\\share\\d",
       true,
       {"\\\\srv\\share\\d"}},
      {"rooted on the cwd drive", win, "\\data", cwd, exe, {"C:\\data"}, "C:\\data", true, {"C:\\data"}},
      {"rooted on the program drive", win, "\\data", cwd, exe, {}, "E:\\data", false, {"C:\\data", "E:\\data"}},
      {"drive-relative", win, "D:data", cwd, exe, {}, "D:data", false, {"D:data", "D:data"}},
      {"unreadable cwd", win, std::nullopt, std::nullopt, exe, {"data"}, "data", true, {"data"}},
      {"program at a share's root",
       win,
       "d",
       cwd,
       "\\\\srv\\share\\q.exe",
       {},
       "\\\\srv\\share\\d",
       false,
       {"C:\\work\\d", "\\\\srv\\share\\d"}},
      {"posix default under cwd",
       posix,
       std::nullopt,
       "/work",
       "/opt/q/demo",
       {"/work/data"},
       "/work/data",
       true,
       {"/work/data"}},
      {"posix beside program",
       posix,
       "d/e",
       "/work",
       "/opt/q/demo",
       {},
       "/opt/q/d/e",
       false,
       {"/work/d/e", "/opt/q/d/e"}},
      {"posix absolute", posix, "/srv/d", "/work", "/opt/q/demo", {"/srv/d"}, "/srv/d", true, {"/srv/d"}},
      {"posix empty value", posix, "", "/work", "/opt/q/demo", {"/work/"}, "/work/", true, {"/work/"}},
      {"posix program in /", posix, std::nullopt, "/work", "/demo", {}, "/data", false, {"/work/data", "/data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Aggregate initialization follows the declaration order of FakeSystem's fields, so reordering
    // them there breaks this line. A new object for each row starts with no probes and a zero
    // count.
    FakeSystem system{c.rules, c.cwd, c.program, c.existing, {}, 0};
    DataDir dir = resolve_data_dir(c.config, system.sources());
    EXPECT_EQ(dir.path, c.path);
    EXPECT_EQ(dir.exists, c.exists);
    EXPECT_EQ(system.probed, c.probed);
    // The program's folder is looked up only when the working directory failed.
    EXPECT_EQ(system.program_asked, c.probed.size() == 2 ? 1 : 0);
  }
}

// None of the four program values has a parent folder: no path at all, an empty one, a bare drive
// and a drive root. Nothing is marked as existing, so the probe under the working directory fails
// and the program's folder becomes necessary. EXPECT_EXIT runs the call in a child process, so the
// exit does not end the test run.
TEST(DataDirDeathTest, NoProgramFolderIsAFatalStop) {
  for (std::optional<OsString> program : {std::optional<OsString>(), std::optional<OsString>(""),
                                          std::optional<OsString>("C:"), std::optional<OsString>("C:\\")}) {
    SCOPED_TRACE(program.value_or("(none)"));
    FakeSystem system;
    system.cwd = "C:\\work";
    system.program = program;
    EXPECT_EXIT(resolve_data_dir(std::nullopt, system.sources()), testing::ExitedWithCode(101),
                "Executable must be in some directory");
  }
  // Found under the working directory, the program path is never needed.
  FakeSystem found;
  // The program path stays unset here, which the loop above shows to be fatal when it is needed.
  // Returning normally therefore proves that the first hit ends the search.
  found.cwd = "C:\\work";
  found.existing = {"C:\\work\\data"};
  EXPECT_TRUE(resolve_data_dir(std::nullopt, found.sources()).exists);
}

// u8string yields char8_t units, a type that does not convert to char strings, so the UTF-8 text
// is copied unit by unit.
OsString os_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return OsString(text.begin(), text.end());
}

// The system's own queries, on a scratch folder: a directory and a plain file
// both exist, a missing name does not.
class RealFileSystem : public testing::Test {
 protected:
  // The working directory belongs to the whole process, so it is saved before anything changes.
  // The seed and the fixture's address go into the folder name to keep runs apart. The temporary
  // ofstream closes at the end of its statement, so the file is complete before a test looks at
  // it.
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    root_ = std::filesystem::temp_directory_path() /
            ("qv-datadir-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(root_ / "dir");
    std::ofstream(root_ / "file") << "x";
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Leave the scratch folder before deleting it: Windows refuses to remove a directory that is
    // some process's working directory.
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path saved_, root_;
};

TEST_F(RealFileSystem, ExistenceAndWorkingDirectory) {
  EXPECT_TRUE(path_exists(os_path(root_ / "dir")));
  EXPECT_TRUE(path_exists(os_path(root_ / "file")));
  // Joining an empty name leaves a trailing separator, the form that an empty configured value
  // produces, and a directory must still be found under it.
  EXPECT_TRUE(path_exists(join_path(os_path(root_), "")));
  EXPECT_FALSE(path_exists(os_path(root_ / "missing")));
  EXPECT_FALSE(path_exists(""));
  // Cut at the NUL, this path would name the existing "file", so a false result shows that the
  // part after the NUL is not silently dropped.
  EXPECT_FALSE(path_exists(os_path(root_ / "file") + std::string(1, '\0') + "x"));

  std::optional<OsString> cwd = current_directory();
  ASSERT_TRUE(cwd);
  // The temporary directory may be reached through a link or another spelling, so the two are
  // compared as file system objects and not as text. The expected paths below are built from *cwd
  // for the same reason.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u8string(cwd->begin(), cwd->end())), root_));

  // A plain file named like the data directory is taken as it.
  DataDir file = resolve_data_dir(std::string("file"));
  EXPECT_EQ(file.path, join_path(*cwd, "file"));
  EXPECT_TRUE(file.exists);
  DataDir dir = resolve_data_dir(std::string("dir"));
  EXPECT_EQ(dir.path, join_path(*cwd, "dir"));
  EXPECT_TRUE(dir.exists);
  // An absolute path comes back unchanged even when it is missing, with no second try beside the
  // program.
  DataDir absolute = resolve_data_dir(os_path(root_ / "missing"));
  EXPECT_EQ(absolute.path, os_path(root_ / "missing"));
  EXPECT_FALSE(absolute.exists);
}

// The working directory is the scratch folder, which lacks this name, so the search moves on to
// the real program's folder. The name is missing there too, and the result still points there with
// exists false.
TEST_F(RealFileSystem, MissingNameFallsBackBesideTheProgram) {
  std::optional<OsString> program = own_program_path();
  ASSERT_TRUE(program);
  EXPECT_TRUE(path_exists(*program));
  std::optional<std::string_view> name = path_file_name(*program);
  ASSERT_TRUE(name);
  // Only the first 13 characters are compared, the length of "quorvex_tests", which leaves room
  // for an extension such as .exe.
  EXPECT_EQ(name->substr(0, 13), "quorvex_tests");

  DataDir dir = resolve_data_dir(std::string("no-such-data-here"));
  EXPECT_EQ(dir.path, join_path(*parent_path(*program), "no-such-data-here"));
  EXPECT_FALSE(dir.exists);
}

}  // namespace

}  // namespace qv
