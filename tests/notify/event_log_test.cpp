#include "notify/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {

namespace {

TEST(EventLog, SyslogValuesStandBareOnlyWhenNothingCouldBeMisread) {
  struct Case {
    std::string value;
    bool quoted;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"5", false, "5"},
      {"1.0.0", false, "1.0.0"},
      {"127.0.0.1:9002", false, "127.0.0.1:9002"},
      {"https://127.0.0.1:9002/demo/t/quorvex-demo/close", false, "https://127.0.0.1:9002/demo/t/quorvex-demo/close"},
      {"", false, "\"\""},
      {"failed to get agent info", false, "\"failed to get agent info\""},
      {"a=b", false, "\"a=b\""},
      {"say \"no\"", false, "\"say \\\"no\\\"\""},
      {"it's", false, "\"it\\'s\""},
      {"C:\\q", false, "\"C:\\\\q\""},
      // One line, whatever the text holds.
      {"two\nlines\r\tand\x01", false, "\"two\\nlines\\r\\tand\\u{1}\""},
      {"错误", false, "\"错误\""},
      // A quoted form already: as it is.
      {"\"/tmp/no where\"", true, "\"/tmp/no where\""},
  };
  for (const Case& c : cases) {
    const LogEvent event{1002, EventLevel::Error, {{"reason", c.value, c.quoted}}};
    EXPECT_EQ(syslog_message(event), "event=1002 reason=" + c.written) << c.value;
  }
  EXPECT_EQ(syslog_message({1008, EventLevel::Information, {}}), "event=1008");
  EXPECT_EQ(syslog_message({1001, EventLevel::Error, {{"outcome", "5"}, {"address", "127.0.0.1:9002"}}}),
            "event=1001 outcome=5 address=127.0.0.1:9002");
}

TEST(EventLog, DatagramCarriesFacilityUserTheLevelIdentAndPid) {
  std::tm time{};
  time.tm_year = 124;
  time.tm_mon = 11;
  time.tm_mday = 5;
  time.tm_hour = 9;
  time.tm_min = 3;
  time.tm_sec = 7;
  const std::vector<EventField> fields = {{"outcome", "0"}};
  EXPECT_EQ(syslog_datagram({1005, EventLevel::Warning, fields}, 4242, time),
            "<12>Dec  5 09:03:07 quorvexdemo[4242]: event=1005 outcome=0");
  EXPECT_EQ(syslog_datagram({1001, EventLevel::Error, fields}, 1, time).substr(0, 4), "<11>");
  EXPECT_EQ(syslog_datagram({1008, EventLevel::Information, fields}, 1, time).substr(0, 4), "<14>");
  time.tm_mday = 25;
  time.tm_mon = 0;
  EXPECT_EQ(syslog_datagram({1008, EventLevel::Information, fields}, 77, time),
            "<14>Jan 25 09:03:07 quorvexdemo[77]: event=1008 outcome=0");
}

TEST(EventLog, FatalStopEventNamesReasonAndPosition) {
  const std::source_location here = std::source_location::current();
  const LogEvent event = fatal_stop_event("failed to execute quorvex: gone", here);
  const std::string position =
      std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" + std::to_string(here.column());
  EXPECT_EQ(event, (LogEvent{1007,
                             EventLevel::Error,
                             {{"outcome", "101"},
                              {"reason", "failed to execute quorvex: gone"},
                              {"position", position},
                              {"version", "1.0.0"}}}));
}

}  // namespace

}  // namespace qv
