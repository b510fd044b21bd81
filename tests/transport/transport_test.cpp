// The stream error: a timeout or an error, and a timeout has no error to take.
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {

namespace {

TEST(StreamErrorDeathTest, ATimeoutHasNoErrorAndTakingOneStopsAtTheCaller) {
  const StreamError reset = StreamError::io_error(IoError::bare(ErrorKind::ConnectionReset));
  EXPECT_FALSE(reset.timed_out());
  EXPECT_EQ(reset.error().kind(), ErrorKind::ConnectionReset);

  const StreamError timeout = StreamError::timeout();
  EXPECT_TRUE(timeout.timed_out());
  const int line = __LINE__ + 1;
  EXPECT_EXIT((void)timeout.error(), testing::ExitedWithCode(101),
              "the error of a stream timeout was taken, tests/transport/transport_test.cpp:" + std::to_string(line) +
                  ":");
}

}  // namespace

}  // namespace qv
