// The classification of a failed info exchange: the one place that decides
// the refused outcome.
#include "main/launch_error.h"

#include <gtest/gtest.h>

namespace qv {

namespace {

TEST(LaunchError, AFailedAgentKeepsTheWholeExchangeError) {
  // What the box cannot show stays with the outcome, for those who need it.
  const IoError reset = IoError::bare(ErrorKind::ConnectionReset);
  const ExchangeError exchange =
      ExchangeError::at_url("https://127.0.0.1:9002/info", "connection error: connection reset", reset);
  const LaunchError classified = classify_info_failure(exchange, "127.0.0.1:9002");
  const AgentFailed* failed = std::get_if<AgentFailed>(&classified);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "connection reset");
  EXPECT_EQ(failed->exchange.message(), exchange.message());
  ASSERT_TRUE(failed->exchange.cause().has_value());
  EXPECT_EQ(failed->exchange.cause()->kind(), ErrorKind::ConnectionReset);

  const LaunchError timed_out =
      classify_info_failure(ExchangeError::at_url("https://127.0.0.1:9002/info", "timed out"), "");
  ASSERT_TRUE(std::holds_alternative<AgentFailed>(timed_out));
  EXPECT_EQ(std::get_if<AgentFailed>(&timed_out)->message, "failed to get agent info");
  EXPECT_EQ(std::get_if<AgentFailed>(&timed_out)->exchange.message(), "https://127.0.0.1:9002/info: timed out");
}

TEST(LaunchError, OnlyASystemRefusalIsTheRefusedAgent) {
  const int32_t refused_code = kind_for_os_code(10061) == ErrorKind::ConnectionRefused ? 10061 : 111;
  const LaunchError refused =
      classify_info_failure(ExchangeError::without_url("error trying to connect", IoError::from_os(refused_code)),
                            "[::1]:9002");
  ASSERT_TRUE(std::holds_alternative<AgentRefused>(refused));
  EXPECT_EQ(std::get_if<AgentRefused>(&refused)->address, "[::1]:9002");

  const LaunchError worded =
      classify_info_failure(ExchangeError::without_url("error trying to connect",
                                                       IoError::custom(ErrorKind::ConnectionRefused, "by a proxy")),
                            "");
  ASSERT_TRUE(std::holds_alternative<AgentFailed>(worded));
  EXPECT_EQ(std::get_if<AgentFailed>(&worded)->message, "by a proxy");
}

}  // namespace

}  // namespace qv
