// POSIX: what the settings reader makes of paths that are no regular file.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/settings_file.h"

namespace qv {

namespace {

// What the reader gives for a path: "missing", "text: ...", "refused: ..." for
// its own refusals and "os error: ..." for the system's. Read in a child
// process, so that a reader that blocks fails the case instead of hanging the
// suite; the guard is far beyond what a busy machine needs for a read that
// does not block. The child's standard input is a pipe whose
// writer never writes.
std::optional<std::string> verdict_of(const std::string& path) {
  int result[2];
  int quiet_input[2];
  if (::pipe(result) != 0 || ::pipe(quiet_input) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    ::dup2(quiet_input[0], 0);
    Result<std::optional<std::string>, IoError> text = read_settings_file(path, kMaxSettingsFileSize);
    std::string verdict;
    if (!text) {
      verdict = (text.error().os_code() ? "os error: " : "refused: ") + text.error().display();
    } else {
      verdict = text.value() ? "text: " + *text.value() : "missing";
    }
    ssize_t written = ::write(result[1], verdict.data(), verdict.size());
    ::_exit(written == static_cast<ssize_t>(verdict.size()) ? 0 : 1);
  }
  ::close(result[1]);
  ::close(quiet_input[0]);
  ::close(quiet_input[1]);
  std::string verdict;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{result[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(result[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
    } else {
      verdict.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(result[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ended) return std::nullopt;
  return verdict;
}

class SettingsFilePosix : public testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("quorvex-settings-posix-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path() const { return (dir / kSettingsFileName).string(); }

  std::filesystem::path dir;
};

TEST_F(SettingsFilePosix, OnlyARegularFileIsRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::filesystem::path& dir)> make;
    std::string verdict;
  };
  const std::string refused = "refused: is not a regular file";
  const std::vector<Case> cases = {
      // Opening a FIFO without a writer would wait for one.
      {"FIFO", [](const std::string& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, refused},
      // Reading the terminal or a pipe behind standard input would wait for input.
      {"link to /dev/stdin", [](const std::string& p, auto&) { std::filesystem::create_symlink("/dev/stdin", p); },
       refused},
      {"link to /dev/zero", [](const std::string& p, auto&) { std::filesystem::create_symlink("/dev/zero", p); },
       refused},
      {"link to /dev/null", [](const std::string& p, auto&) { std::filesystem::create_symlink("/dev/null", p); },
       refused},
      {"directory", [](const std::string& p, auto&) { std::filesystem::create_directory(p); }, refused},
      {"socket",
       [](const std::string& p, auto&) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       refused},
      {"link to a regular file",
       [](const std::string& p, const std::filesystem::path& d) {
         std::ofstream(d / "real.json") << "{}";
         std::filesystem::create_symlink(d / "real.json", p);
       },
       "text: {}"},
      {"link to nothing",
       [](const std::string& p, const std::filesystem::path& d) { std::filesystem::create_symlink(d / "gone", p); },
       "missing"},
      {"nothing", [](const std::string&, auto&) {}, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path());
    std::filesystem::remove_all(dir / "real.json");
    c.make(path(), dir);
    std::optional<std::string> verdict = verdict_of(path());
    if (!verdict) {
      ADD_FAILURE() << "the reader blocked";
      continue;
    }
    EXPECT_EQ(*verdict, c.verdict);
  }
}

}  // namespace

}  // namespace qv
