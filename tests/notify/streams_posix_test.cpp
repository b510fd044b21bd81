// Console streams, fatal stop and allocation failure, seen from a parent
// process on POSIX systems.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "notify/notify_roles.h"

extern char** environ;

namespace qv {

namespace {

// What the child gets as standard output: a pipe the parent reads, no open descriptor, a pipe
// whose reading end is already closed, or the pipe of standard error, which makes the order of
// writes to both streams visible.
enum class StdoutSetup { Pipe, Closed, ReaderGone, SameAsStderr };

// What is left of a finished child. status is the raw waitpid value, to be read with the W macros
// or exit_code; out has content only when the setup is Pipe.
struct ChildRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads to the end of the data and closes fd, so the caller must not use it again. On a pipe the
// end comes only when every copy of the writing end is closed.
std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return data;
}

// The child's environment: ours without the variables a test decides on.
std::vector<std::string> child_env(const char* role, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name != "QUORVEX_BACKTRACE" && name != "DISPLAY" && name != "WAYLAND_DISPLAY") env.emplace_back(entry);
  }
  // The child is this same test binary, started without arguments; this variable carries the role
  // it is to play.
  env.push_back(std::string("QV_TEST_CHILD=") + role);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

std::string self_path() {
  char self[PATH_MAX] = {};
  // readlink writes no terminating zero. The zeroed buffer and the size less one leave one in
  // place.
  EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  return self;
}

// Starts this binary in the given role, collects what it writes and waits for its end.
ChildRun run_role(const char* role, StdoutSetup setup, const std::vector<std::string>& extra_env = {}) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 lose that
  // flag, so the child holds just the descriptors set up by the actions below.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  if (setup == StdoutSetup::ReaderGone) {
    // Closed before the child starts, so its first write already finds no reader. The -1 makes the
    // code below skip reading this pipe.
    close(out[0]);
    out[0] = -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup == StdoutSetup::Closed) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (setup == StdoutSetup::SameAsStderr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> env = child_env(role, extra_env);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must stay unchanged until posix_spawn has
  // returned.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string self = self_path();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own writing ends first, or read_all would wait forever for the end of
  // the data.
  close(out[1]);
  close(err[1]);

  ChildRun run;
  // Standard output is read to its end before standard error is touched, so a role must write no
  // more to standard error than a pipe can hold.
  if (out[0] >= 0) run.out = read_all(out[0]);
  run.err = read_all(err[0]);
  // Waiting comes after reading, because a child blocked on a full pipe would never end.
  EXPECT_EQ(waitpid(pid, &run.status, 0), pid);
  return run;
}

// Gives -1 for a child ended by a signal, which no normal exit can yield, as those give 0 to 255.
int exit_code(const ChildRun& run) { return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1; }

TEST(ConsolePosix, LinesReachBothStreams) {
  ChildRun run = run_role("notify_write_lines", StdoutSetup::Pipe);
  EXPECT_EQ(exit_code(run), 0);
  EXPECT_EQ(run.out, "to stdout\n");
  EXPECT_EQ(run.err, "to stderr\n");
}

TEST(ConsolePosix, ClosedStdoutDropsSilently) {
  ChildRun run = run_role("notify_write_lines", StdoutSetup::Closed);
  // A zero exit and the later line on standard error show that the failed write to standard output
  // did not stop the child.
  EXPECT_EQ(exit_code(run), 0);
  EXPECT_EQ(run.err, "to stderr\n");
}

TEST(ConsolePosix, GoneReaderIsFatalStop) {
  ChildRun run = run_role("notify_write_lines", StdoutSetup::ReaderGone);
  // An exit code, not death by SIGPIPE, means that the signal did not kill the child and the write
  // came back with EPIPE.
  EXPECT_EQ(exit_code(run), 101);
  // rfind with position 0 tests only the start of the text. The prefix stops before the line
  // number, so edits to the roles file do not break it.
  EXPECT_EQ(
      run.err.rfind(
          "thread 'main' stopped: failed printing to stdout: Broken pipe (os error 32), tests/notify/notify_roles.cpp:",
          0),
      0u)
      << run.err;
  EXPECT_NE(run.err.find("\nnote: set QUORVEX_BACKTRACE=1 to print a backtrace\n"), std::string::npos) << run.err;
  // The role writes to standard output first, so it must have stopped before reaching its second
  // line.
  EXPECT_EQ(run.err.find("to stderr"), std::string::npos);
}

TEST(ConsolePosix, StdoutIsLineBufferedStderrIsNot) {
  ChildRun run = run_role("notify_buffering", StdoutSetup::SameAsStderr);
  EXPECT_EQ(exit_code(run), 0);
  // Traced: "a" is held, "E" goes out, "b\nc" releases "ab\n" and holds "c", "F" goes out, and the
  // exit flushes "c".
  EXPECT_EQ(run.err, "Eab\nFc");
}

TEST(FatalStopPosix, DiagnosticHintAndExitCode) {
  ChildRun run = run_role("notify_fatal_stop", StdoutSetup::Pipe);
  EXPECT_EQ(exit_code(run), 101);
  // The role wrote no newline, so this text arrives only because the fatal stop flushes standard
  // output.
  EXPECT_EQ(run.out, "held back");
  const std::string head = "thread 'main' stopped: something broke, tests/notify/notify_roles.cpp:";
  ASSERT_EQ(run.err.rfind(head, 0), 0u) << run.err;
  std::size_t newline = run.err.find('\n');
  // Takes what lies between the fixed head and the line end, which must be line and column, in a
  // form such as 12:3.
  std::string position = run.err.substr(head.size(), newline - head.size());
  EXPECT_TRUE(position.find(':') != std::string::npos && position.find_first_not_of("0123456789:") == std::string::npos)
      << position;
  EXPECT_EQ(run.err.substr(newline + 1), "note: set QUORVEX_BACKTRACE=1 to print a backtrace\n");
}

TEST(FatalStopPosix, BacktraceWhenAsked) {
  ChildRun run = run_role("notify_fatal_stop", StdoutSetup::Pipe, {"QUORVEX_BACKTRACE=1"});
  EXPECT_EQ(exit_code(run), 101);
  EXPECT_EQ(run.err.find("note:"), std::string::npos);
  std::size_t trace = run.err.find("\nstack backtrace:\n");
  ASSERT_NE(trace, std::string::npos) << run.err;
  // Frames name the binary they are in.
  EXPECT_NE(run.err.find("quorvex_tests", trace), std::string::npos) << run.err;
}

TEST(AllocationFailurePosix, ReportsSizeAndAborts) {
  // A sanitizer build's allocator would otherwise stop the child itself.
  ChildRun run = run_role("notify_allocation_failure", StdoutSetup::Pipe, {"ASAN_OPTIONS=allocator_may_return_null=1"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
  // ...and warns about the refused size before returning null.
  std::string err = run.err;
  if (err.starts_with("==") && err.find("WARNING: AddressSanitizer failed to allocate") != std::string::npos) {
    // Drops the sanitizer's one warning line, so the comparison below sees just the program's own
    // message.
    err.erase(0, err.find('\n') + 1);
  }
  EXPECT_EQ(err, "memory allocation of " + std::to_string(kAbsurdAllocation) + " bytes failed\n");
  EXPECT_EQ(run.out, "");
}

TEST(MessageBoxPosix, TerminalBoxWaitsForEnter) {
  // The test plays the user at the master side of a pseudo-terminal, and the child gets the other
  // side as its terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);

  // A new session whose first terminal opened becomes its controlling one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The new session is set up before the file actions run, so this open, made without O_NOCTTY,
  // gives the child its controlling terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // child_env leaves out both display variables, so the box has to appear on the terminal.
  std::vector<std::string> env = child_env("notify_message_box", {});
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = self_path();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);

  std::string shown;
  char buffer[256];
  // The box may arrive in several pieces, so reading goes on until the prompt is complete. If the
  // child ends early, read fails or returns 0 and the checks below print what was shown.
  while (shown.find("press Enter") == std::string::npos) {
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_NE(shown.find("*** 错误 (error) ***"), std::string::npos) << shown;
  EXPECT_NE(shown.find("请先安装Quorvex考试机"), std::string::npos) << shown;
  ASSERT_EQ(write(master, "\n", 1), 1);
  // The role writes this only after show_message has returned, so it proves that Enter closed the
  // box.
  EXPECT_EQ(read_all(out[0]), "dismissed\n");
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Kept open until the child has ended, because closing the master hangs up the child's terminal.
  close(master);
}

}  // namespace

}  // namespace qv
