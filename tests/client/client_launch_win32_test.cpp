#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "client/client_launch.h"
#include "client_test_support.h"

namespace qv {

TEST(LaunchClient, HighBitExitCodeIsShownInHex) {
  ScopedVariable exit_code("QV_FAKE_CLIENT_EXIT", "0xc0000005");
  FakeRun run = run_fake_client(fake_client_path(), "s", "data");
  EXPECT_EQ(run.status.code, 0xc0000005u);
  EXPECT_EQ(run.out, "status: exit code: 0xc0000005\n");
}

TEST(LaunchClient, QuotesTheDataDirectoryOnlyWhenNeeded) {
  std::string program = "\"";
  program += fake_client_path();
  program += "\"";
  FakeRun bare = run_fake_client(fake_client_path(), "s", "C:\\data\\");
  EXPECT_EQ(bare.log.at("command_line"), program + " -datadir C:\\data\\ --disable-ha");
  FakeRun spaced = run_fake_client(fake_client_path(), "s", "C:\\my data\\");
  // The space forces quotes, and the trailing backslash is then doubled; a single one would escape
  // the closing quote and pull --disable-ha into the same argument.
  EXPECT_EQ(spaced.log.at("command_line"), program + " -datadir \"C:\\my data\\\\\" --disable-ha");
}

// The system adds a few variables of its own (SystemRoot and the like) as the
// child starts, so only the launcher's are checked here; the block's order is
// a matter of the pure tests.
TEST(LaunchClient, NamesReachTheChildUpperCased) {
  ScopedVariable mixed("Qv_Mixed_Case", "1");
  ScopedVariable lower("qv_lower_case", "2");
  // Asks the child to look up the lower-case spelling, which must still find the value set under
  // the mixed-case name.
  ScopedVariable query("QV_FAKE_CLIENT_QUERY", "qv_mixed_case");
  FakeRun run = run_fake_client(fake_client_path(), "s", "data");
  ASSERT_FALSE(run.log.is_discarded());
  EXPECT_EQ(run.log.at("query"), "1");
  std::vector<std::string> ours;
  for (const std::string entry : run.log.at("environment")) {
    if (entry.rfind("QV_", 0) == 0 || entry.rfind("Qv_", 0) == 0 || entry.rfind("qv_", 0) == 0) ours.push_back(entry);
  }
  EXPECT_NE(std::find(ours.begin(), ours.end(), "QV_MIXED_CASE=1"), ours.end());
  EXPECT_NE(std::find(ours.begin(), ours.end(), "QV_LOWER_CASE=2"), ours.end());
  // The original spellings must be gone, not merely joined by upper-case copies.
  EXPECT_EQ(std::find(ours.begin(), ours.end(), "Qv_Mixed_Case=1"), ours.end());
  EXPECT_EQ(std::find(ours.begin(), ours.end(), "qv_lower_case=2"), ours.end());
}

// The environment passes through the launcher in WTF-8 and reaches the child in
// UTF-16 again: text beyond ASCII and beyond U+FFFF arrives as it was.
TEST(LaunchClient, TextBeyondAsciiReachesTheChildAsItWas) {
  ScopedVariable wide("Qv_Wide_Text", "考试 \U0001F600");
  FakeRun run = run_fake_client(fake_client_path(), "舞台\U00010000", "data");
  ASSERT_FALSE(run.log.is_discarded());
  EXPECT_EQ(run.log.at("quorvex_app"), "舞台\U00010000");
  const std::vector<std::string> environment = run.log.at("environment");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "QV_WIDE_TEXT=考试 \U0001F600"), environment.end());
}

TEST(LaunchClient, FindsTheExeForAPathWithoutExtension) {
  OsString program = fake_client_path();
  // Cuts off the four characters of ".exe", which the launcher has to add back.
  program.resize(program.size() - 4);
  FakeRun run = run_fake_client(program, "s", "data");
  ASSERT_FALSE(run.log.is_discarded());
  EXPECT_EQ(run.log.at("argv").at(0), program + ".exe");
}

TEST(LaunchClient, FindsABareNameOnThePath) {
  // The quotes around the second entry are not part of the folder name. Unlike on POSIX, argv[0]
  // is the full path that was found.
  ScopedVariable path("PATH", "C:\\nonexistent;\"" + *parent_path(fake_client_path()) + "\"");
  FakeRun run = run_fake_client("qv_fake_client", "s", "data");
  ASSERT_FALSE(run.log.is_discarded());
  EXPECT_EQ(run.log.at("argv").at(0), fake_client_path());
}

TEST(ChooseStage, EmptyQuorvexDemoIsPresent) {
  // Set through the API because the C runtime's own setter treats an empty value as a request to
  // remove the variable.
  SetEnvironmentVariableW(L"QUORVEX_DEMO", L"");
  testing::internal::CaptureStdout();
  EXPECT_EQ(choose_stage(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  SetEnvironmentVariableW(L"QUORVEX_DEMO", nullptr);
}

TEST(ChooseStageDeathTest, UnpairedSurrogateIsAFatalStop) {
  // 0xD800 is a high surrogate with no low one after it, so the value has no valid Unicode form.
  SetEnvironmentVariableW(L"QUORVEX_DEMO", L"demo\xD800");
  EXPECT_EXIT(choose_stage(), testing::ExitedWithCode(101), "stage is not valid Unicode: expected a value, found none");
  // The exit happens in the death test's child process, so the variable still has to be removed in
  // this one.
  SetEnvironmentVariableW(L"QUORVEX_DEMO", nullptr);
}

}  // namespace qv
