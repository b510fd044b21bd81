#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/client_launch.h"
#include "client_test_support.h"

namespace qv {

TEST(ExitStatusText, NamesTheSignal) {
  ExitStatus killed;
  killed.signal = SIGKILL;
  EXPECT_EQ(exit_status_text(killed), "signal: 9 (SIGKILL)");
  ExitStatus aborted;
  aborted.signal = SIGABRT;
  aborted.core_dumped = true;
  EXPECT_EQ(exit_status_text(aborted), "signal: 6 (SIGABRT) (core dumped)");
  ExitStatus realtime;
  // A real-time signal is shown by number alone. SIGRTMIN may be a run-time value, so the expected
  // text is computed too.
  realtime.signal = SIGRTMIN + 2;
  EXPECT_EQ(exit_status_text(realtime), "signal: " + std::to_string(SIGRTMIN + 2));
}

TEST(LaunchClient, ChildKilledBySignal) {
  ScopedVariable sig("QV_FAKE_CLIENT_SIGNAL", "9");
  FakeRun run = run_fake_client(fake_client_path(), "s", "data");
  // A child ended by a signal has no exit code, so code stays empty and only signal is set.
  EXPECT_FALSE(run.status.code);
  EXPECT_EQ(run.status.signal, SIGKILL);
  EXPECT_EQ(run.out, "status: signal: 9 (SIGKILL)\n");
}

// The launcher ignores SIGPIPE; a test may block signals or hold descriptors
// without close-on-exec. None of it may reach the client program.
TEST(LaunchClient, ChildStartsWithCleanSignalsAndDescriptors) {
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  // Ignored signals and the blocked mask both survive exec, unlike handlers, so the launcher has
  // to reset them for the child.
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &old_mask);
  // Opened without O_CLOEXEC, so it would pass through exec. Being at least 3 keeps it clear of
  // the standard streams.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  FakeRun run = run_fake_client(fake_client_path(), "s", "data");

  // Restored before the expectations, so that a failing one cannot leave the altered state to
  // later tests.
  close(leaked);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  EXPECT_EQ(run.log.at("open_fds"), nlohmann::json::array());
  EXPECT_EQ(run.log.at("sig_ign"), "0000000000000000");
  EXPECT_EQ(run.log.at("sig_blk"), "0000000000000000");
}

TEST(LaunchClient, SearchesThePathForABareName) {
  // The search must get past a missing folder and an empty entry, which stands for the current
  // directory. The child still sees the bare name as argv[0] and runs in the launcher's directory.
  ScopedVariable path("PATH", "/nonexistent::" + *parent_path(fake_client_path()));
  FakeRun run = run_fake_client("qv_fake_client", "s", "data");
  ASSERT_FALSE(run.log.is_discarded());
  EXPECT_EQ(run.log.at("argv").at(0), "qv_fake_client");
  EXPECT_EQ(run.log.at("cwd"), *current_directory());
}

// exec's own error comes back from the child, whichever it is: a file that
// cannot be run is not reported as a missing one.
TEST(LaunchClientDeathTest, ProgramWithoutExecutePermissionIsAFatalStop) {
  const std::string plain = temp_file("qv_not_executable_" + std::to_string(getpid()));
  {
    // The inner scope closes the file before it is launched; executing a file still open for
    // writing can fail with a different error.
    std::ofstream out(plain);
    out << "#!/bin/sh\nexit 0\n";
  }
  chmod(plain.c_str(), 0644);
  EXPECT_EXIT(launch_client(plain, "s", "data"), testing::ExitedWithCode(101),
              "failed to execute quorvex: Os . code: 13, kind: PermissionDenied, message: ");
  std::filesystem::remove(plain);
}

// A file that is no program is not handed to a shell: it cannot be started,
// like any other such client.
TEST(LaunchClientDeathTest, FileThatIsNoProgramIsAFatalStop) {
  const std::string random_bytes("\x7f\x45\x4c\x00\xff\x13\xa8\x02\x00\x9c\xe1\x37\x5b\x00\xc4\x0d", 16);
  const std::pair<const char*, std::string> cases[] = {
      {"script_without_shebang", "echo ran >&2\nexit 0\n"},
      {"random_bytes", random_bytes},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string path = temp_file(std::string("qv_") + name + "_" + std::to_string(getpid()));
    {
      std::ofstream out(path, std::ios::binary);
      out << content;
    }
    chmod(path.c_str(), 0755);
    EXPECT_EXIT(launch_client(path, "s", "data"), testing::ExitedWithCode(101),
                "failed to execute quorvex: Os . code: 8, kind: [A-Za-z]+, message: .Exec format error");
    std::filesystem::remove(path);
  }
}

TEST(ChooseStageDeathTest, NonUnicodeStageIsAFatalStop) {
  // The byte 0xff never occurs in valid UTF-8.
  ScopedVariable demo("QUORVEX_DEMO", "demo\xff");
  EXPECT_EXIT(choose_stage(), testing::ExitedWithCode(101), "stage is not valid Unicode: expected a value, found none");
}

}  // namespace qv
