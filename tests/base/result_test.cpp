#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {

namespace {

Result<int, std::string> parsed(bool ok) {
  if (ok) return 7;
  return fail(std::string("no number"));
}

Result<std::string, std::string> twice(bool ok) {
  Result<int, std::string> number = parsed(ok);
  if (!number) return propagate(number);
  return std::to_string(*number * 2);
}

TEST(Result, PropagateHandsTheFailureOn) {
  EXPECT_EQ(twice(true).value(), "14");
  Result<std::string, std::string> failed = twice(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no number");
}

// Taking what a result does not hold is a bug: a fatal stop at the caller's
// position, never an exception or undefined behaviour.
TEST(ResultDeathTest, TakingWhatIsNotThereIsAFatalStop) {
  EXPECT_EXIT((void)parsed(false).value(), testing::ExitedWithCode(101),
              "the value of a failed result was taken, tests/base/result_test.cpp:");
  EXPECT_EXIT((void)parsed(true).error(), testing::ExitedWithCode(101),
              "the error of a successful result was taken, tests/base/result_test.cpp:");
}

}  // namespace

}  // namespace qv
