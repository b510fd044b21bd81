// The exchange error's parts: each step that adds one keeps the others.
#include "http/exchange_error.h"

#include <gtest/gtest.h>

#include <utility>

namespace qv {

namespace {

TEST(ExchangeError, EachStepKeepsWhatItDoesNotSet) {
  ExchangeError error = ExchangeError::at_url("https://127.0.0.1:9002/info", "connection error: connection reset",
                                              IoError::bare(ErrorKind::ConnectionReset));
  EXPECT_EQ(error.message(), "https://127.0.0.1:9002/info: connection error: connection reset");
  // Without words of its own the events read the message.
  EXPECT_EQ(error.detail(), error.message());
  EXPECT_EQ(error.status(), std::nullopt);

  // A detail added after the status leaves the status as it was.
  ExchangeError detailed = std::move(error).with_status(404).with_detail("the reader's objection");
  EXPECT_EQ(detailed.status(), std::optional<uint16_t>(404));
  EXPECT_EQ(detailed.detail(), "the reader's objection");
  EXPECT_EQ(detailed.message(), "https://127.0.0.1:9002/info: connection error: connection reset");
  ASSERT_TRUE(detailed.cause().has_value());
  EXPECT_EQ(detailed.cause()->kind(), ErrorKind::ConnectionReset);

  // A status that comes with the detail is the reply's.
  ExchangeError redirected = std::move(detailed).with_detail("redirect loop", 301);
  EXPECT_EQ(redirected.status(), std::optional<uint16_t>(301));
  EXPECT_EQ(redirected.detail(), "redirect loop");

  const ExchangeError bare = ExchangeError::without_url("timed out");
  EXPECT_EQ(bare.message(), "timed out");
  EXPECT_EQ(bare.cause(), std::nullopt);
}

}  // namespace

}  // namespace qv
