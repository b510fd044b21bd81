/*
 * Checks the launch behaviour that does not depend on the platform: the wording of exit codes, the
 * choice of the stage, and what reaches the child. The stage tests set QUORVEX_DEMO and STAGE and
 * compare both the returned name and the printed line. The launch tests start the fake client and
 * read its JSON log for the arguments and environment it received. Inputs that cannot be launched
 * must end the process with code 101 and a message naming the cause.
 */
#include "client/client_launch.h"

#include <gtest/gtest.h>

#include "client_test_support.h"

namespace qv {

// The boundary lies between 0x7fffffff, the largest code shown in decimal, and 0x80000000, the
// first shown in hex. 3221225477 is the decimal form of 0xc0000005 and must come out in hex.
TEST(ExitStatusText, DecimalUnlessTheHighBitIsSet) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {255, "exit code: 255"},
      {0x7fffffff, "exit code: 2147483647"},
      {0x80000000, "exit code: 0x80000000"},
      {3221225477u, "exit code: 0xc0000005"},
      {0xffffffff, "exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : cases) {
    ExitStatus status;
    status.code = code;
    EXPECT_EQ(exit_status_text(status), text);
  }
}

// QUORVEX_DEMO wins whenever it is set, even to an empty string, and then nothing is printed.
// Otherwise the result is "demo.vekr" whatever STAGE holds; STAGE is only printed. Its text
// appears in quoted form, with tabs and both kinds of quotes escaped and the Chinese characters
// left as they are.
TEST(ChooseStage, TakesQuorvexDemoElseShowsStage) {
  struct Case {
    std::optional<std::string> demo;
    std::optional<std::string> stage;
    std::string chosen;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "demo.vekr", "stage: None\n"},
      {std::nullopt, "", "demo.vekr", "stage: Some(\"\")\n"},
      {std::nullopt, "exam 1\t'x'", "demo.vekr", "stage: Some(\"exam 1\\t\\'x\\'\")\n"},
      {std::nullopt, "考试", "demo.vekr", "stage: Some(\"考试\")\n"},
      {"", "ignored", "", ""},
      {"demo.other", std::nullopt, "demo.other", ""},
  };
  for (const Case& c : cases) {
    ScopedVariable demo("QUORVEX_DEMO", c.demo);
    ScopedVariable stage("STAGE", c.stage);
    testing::internal::CaptureStdout();
    const std::string chosen = choose_stage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(chosen, c.chosen);
  }
}

TEST(LaunchClient, PassesArgumentsAndStageAndWritesTheStatus) {
  // Removes any exit code inherited from the environment, since the test expects the fake client
  // to end with 0.
  ScopedVariable exit_code("QV_FAKE_CLIENT_EXIT", std::nullopt);
  // A QUORVEX_APP of the launcher's own is replaced, not doubled.
  ScopedVariable old_app("QUORVEX_APP", "from the launcher");
  FakeRun run = run_fake_client(fake_client_path(), "demo.vekr", "data");
  ASSERT_FALSE(run.log.is_discarded());
  EXPECT_EQ(arguments(run.log), (std::vector<std::string>{"-datadir", "data", "--disable-ha"}));
  EXPECT_EQ(run.log.at("quorvex_app"), "demo.vekr");
  int apps = 0;
  // rfind with position 0 can match only at the start, so the name inside another variable's value
  // is not counted.
  for (const std::string entry : run.log.at("environment")) apps += entry.rfind("QUORVEX_APP=", 0) == 0;
  EXPECT_EQ(apps, 1);
  EXPECT_EQ(run.out, "status: exit code: 0\n");
  EXPECT_EQ(run.status.code, 0u);
}

TEST(LaunchClient, DataDirectoryArrivesAsOneWord) {
  ScopedVariable exit_code("QV_FAKE_CLIENT_EXIT", std::nullopt);
  // Spaces, tabs, quotes and trailing backslashes are where a Windows command line can split or
  // merge words, and the empty directory would vanish without quotes. Each must come back as
  // exactly one argument.
  for (const std::string dir : {"my data", "my data\\", "C:\\my data\\\\", "tab\tdir", "say \"hi\"", "a\\\"b", ""}) {
    FakeRun run = run_fake_client(fake_client_path(), "s", dir);
    ASSERT_FALSE(run.log.is_discarded()) << dir;
    EXPECT_EQ(arguments(run.log), (std::vector<std::string>{"-datadir", dir, "--disable-ha"})) << dir;
  }
}

// An empty stage must reach the child as an empty QUORVEX_APP.
TEST(LaunchClient, EmptyStageIsSetEmpty) {
  FakeRun run = run_fake_client(fake_client_path(), "", "data");
  EXPECT_EQ(run.log.at("quorvex_app"), "");
}

TEST(LaunchClient, ReportsTheChildsExitCode) {
  ScopedVariable exit_code("QV_FAKE_CLIENT_EXIT", "7");
  FakeRun run = run_fake_client(fake_client_path(), "s", "data");
  EXPECT_EQ(run.status.code, 7u);
  EXPECT_EQ(run.out, "status: exit code: 7\n");
}

// Error code 2 means a missing file on both POSIX systems and Windows, so one expectation serves
// both.
TEST(LaunchClientDeathTest, MissingProgramIsAFatalStop) {
  const std::string missing = temp_file("qv_no_such_client");
  EXPECT_EXIT(launch_client(missing, "s", "data"), testing::ExitedWithCode(101),
              "failed to execute quorvex: Os . code: 2, kind: NotFound, message: ");
}

TEST(LaunchClientDeathTest, NulIsRejectedBeforeStarting) {
  // The length is given because construction from the literal alone would stop at the NUL and
  // leave just "a".
  const std::string nul("a\0b", 3);
  const char* expected =
      "failed to execute quorvex: Custom . kind: InvalidInput, error: .nul byte found in provided data. .";
  // The NUL is put into the program, the stage and the data directory in turn, and each must give
  // the same error.
  EXPECT_EXIT(launch_client(fake_client_path() + nul, "s", "data"), testing::ExitedWithCode(101), expected);
  EXPECT_EXIT(launch_client(fake_client_path(), "s" + nul, "data"), testing::ExitedWithCode(101), expected);
  EXPECT_EXIT(launch_client(fake_client_path(), "s", "data" + nul), testing::ExitedWithCode(101), expected);
}

}  // namespace qv
