#include "base/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace qv {

namespace {

Result<int, std::string> parsed(bool ok) {
  if (ok) return 7;
  return fail(std::string("no number"));
}

Result<std::string, std::string> twice(bool ok) {
  Result<int, std::string> number = parsed(ok);
  if (!number) return propagate(number);
  return std::to_string(number.value() * 2);
}

TEST(Result, PropagateHandsTheFailureOn) {
  EXPECT_EQ(twice(true).value(), "14");
  Result<std::string, std::string> failed = twice(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no number");
}

// Taking what a result does not hold is a bug: a fatal stop at the caller's
// position, never an exception or undefined behaviour. Every way to read a
// result names the line that read it.
TEST(ResultDeathTest, EveryWayToReadWhatIsNotThereStopsAtTheCaller) {
  const std::string value_taken = "the value of a failed result was taken, tests/base/result_test.cpp:";
  const std::string error_taken = "the error of a successful result was taken, tests/base/result_test.cpp:";
  Result<int, std::string> failed = parsed(false);
  const Result<int, std::string>& failed_const = failed;
  Result<int, std::string> succeeded = parsed(true);
  const Result<int, std::string>& succeeded_const = succeeded;
  struct Case {
    const char* name;
    std::function<void()> read;
    int line;
    const std::string& message;
  };
  const Case cases[] = {
      {"value()", [&] { (void)failed.value(); }, __LINE__, value_taken},
      {"const value()", [&] { (void)failed_const.value(); }, __LINE__, value_taken},
      {"moved value()", [&] { (void)std::move(failed).value(); }, __LINE__, value_taken},
      {"error()", [&] { (void)succeeded.error(); }, __LINE__, error_taken},
      {"const error()", [&] { (void)succeeded_const.error(); }, __LINE__, error_taken},
      {"moved error()", [&] { (void)std::move(succeeded).error(); }, __LINE__, error_taken},
      {"propagate", [&] { (void)propagate(succeeded); }, __LINE__, error_taken},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(c.read(), testing::ExitedWithCode(101), c.message + std::to_string(c.line) + ":") << c.name;
  }
}

// No operator reads a result: one that did could only name this header as
// the place of a misuse, not its caller.
template <typename R>
concept Dereferenceable = requires(R r) {
  *r;
}
|| requires(R r) { r.operator->(); };
static_assert(!Dereferenceable<Result<int, std::string>>);
static_assert(!Dereferenceable<const Result<int, std::string>>);

}  // namespace

}  // namespace qv
