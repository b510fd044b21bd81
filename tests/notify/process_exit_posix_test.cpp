// The state prepare_process leaves, whatever the parent handed the process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "notify/console.h"
#include "notify/process_exit.h"

namespace qv {

namespace {

std::string target_of(int fd) {
  char target[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t size = readlink(link.c_str(), target, sizeof target);
  return size < 0 ? "closed" : std::string(target, static_cast<std::size_t>(size));
}

// Runs in the death test's child: prepares the process as the entry does
// after the parent's state is set up, then reports on stderr.
[[noreturn]] void start_closed_and_report(std::initializer_list<int> closed) {
  signal(SIGCHLD, SIG_IGN);
  for (int fd : closed) close(fd);
  prepare_process();

  // Lines to a stream the parent left closed are dropped, not a fatal stop.
  write_line(Stream::Out, "dropped");
  struct sigaction chld {};
  sigaction(SIGCHLD, nullptr, &chld);
  int fds[2];
  const bool piped = pipe(fds) == 0;
  std::string report = std::string("sigchld ") + (chld.sa_handler == SIG_DFL ? "default" : "changed");
  for (int fd = 0; fd <= 2; ++fd) report += "; " + std::to_string(fd) + " " + target_of(fd);
  report += std::string("; pipe ") + (piped && fds[0] > 2 && fds[1] > 2 ? "above 2" : "on a standard number");
  ssize_t ignored = write(STDERR_FILENO, report.data(), report.size());
  (void)ignored;
  _exit(0);
}

}  // namespace

TEST(PrepareProcessDeathTest, ClosedStandardDescriptorsBecomeDevNullAndSigchldIsReset) {
  EXPECT_EXIT(start_closed_and_report({STDIN_FILENO, STDOUT_FILENO}), testing::ExitedWithCode(0),
              "^sigchld default; 0 /dev/null; 1 /dev/null; 2 [^;]+; pipe above 2$");
  EXPECT_EXIT(start_closed_and_report({}), testing::ExitedWithCode(0),
              "^sigchld default; 0 [^;]+; 1 [^;]+; 2 [^;]+; pipe above 2$");
}

}  // namespace qv
