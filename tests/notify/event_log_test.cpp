/*
 * Checks how an event becomes text for syslog and strings for the Windows event log.
 * syslog_message writes the number and then the fields as key=value, quoted where needed, and
 * syslog_datagram puts the priority, time, ident and pid in front; event_strings gives the values
 * alone. The tests for overlong input take the written text apart again with split_fields and
 * judge the pieces with whole_escapes, valid_utf8 and utf16_units.
 */
#include "notify/event_log.h"

#include <gtest/gtest.h>

#include "base/text_util.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace {

// In this table an empty value, a space, an equals sign, a quote of either kind, a backslash, a
// control character or a character outside ASCII brings quotes. A value flagged as quoted is first
// turned back into its text and then judged alike: "/tmp/data" loses its quotes, "/tmp/no where"
// keeps them for its space.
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
      {"it's", false, "\"it's\""},
      {"C:\\q", false, "\"C:\\\\q\""},
      // One line, whatever the text holds, in the escapes JSON writes.
      {"two\nlines\r\tand\x01\x7f", false, "\"two\\nlines\\r\\tand\\u0001\\u007f\""},
      {"错误", false, "\"错误\""},
      {"\xF0\x9F\x98\x80 e\xCC\x81", false, "\"\xF0\x9F\x98\x80 e\\u0301\""},
      {"\xE2\x80\xAE rtl \xE2\x80\xA8", false, "\"\\u202e rtl \\u2028\""},
      {"\xF3\xA0\x80\x81", false, "\"\\udb40\\udc01\""},
      // What is not UTF-8 reads as U+FFFD, as any reader of UTF-8 shows it.
      {"a\xFF"
       "b",
       false,
       "\"a\xEF\xBF\xBD"
       "b\""},
      // A quoted form: the text it stands for.
      {"\"/tmp/no where\"", true, "\"/tmp/no where\""},
      {"\"/tmp/data\"", true, "/tmp/data"},
      {"\"/tmp/a\\u{1}\\'b\\\"c\\\\d\\xff\"", true, "\"/tmp/a\\u0001'b\\\"c\\\\d\xEF\xBF\xBD\""},
      {"\"C:\\\\x\\u{d800}\"", true, "\"C:\\\\x\\ud800\""},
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
  // std::tm counts years from 1900 and months from 0, so this is 5 December 2024. The year does
  // not appear in the datagram, and a one-digit day is padded with a space.
  time.tm_year = 124;
  time.tm_mon = 11;
  time.tm_mday = 5;
  time.tm_hour = 9;
  time.tm_min = 3;
  time.tm_sec = 7;
  const std::vector<EventField> fields = {{"outcome", "0"}};
  // The number in angle brackets is the facility times 8 plus the severity. User is facility 1, so
  // a warning (4) gives 12, an error (3) 11 and information (6) 14.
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
  // The expected position is built from the same object that is passed in, so it stays right when
  // lines move.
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

// The exact time does not matter to the tests on length, because the timestamp has a fixed width.
std::tm some_time() {
  std::tm time{};
  time.tm_mon = 11;
  time.tm_mday = 5;
  return time;
}

// A JSON string body (between the quotes) that ends on no broken escape.
bool whole_escapes(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (i + 1 == body.size()) return false;
    if (body[i + 1] == 'u') {
      if (i + 6 > body.size()) return false;
      i += 5;
    } else {
      ++i;
    }
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // utf16_units passes true here, to read WTF-8, in which lone surrogates may stand; this check
    // wants strict UTF-8.
    std::optional<DecodedChar> c = decode_utf8(text.substr(i), false);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

// key=value pairs as written: a value bare, or quoted and perhaps "…" after it.
std::vector<std::pair<std::string, std::string>> split_fields(std::string_view message) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t equals = message.find('=', at);
    if (equals == std::string_view::npos) break;
    std::size_t end = equals + 1;
    // Spaces inside quotes belong to the value, so a quoted value is followed to its closing quote
    // before the next space is looked for. In r="a b"… v=2 this gives "a b"… with its ellipsis,
    // and then v.
    if (end < message.size() && message[end] == '"') {
      for (++end; end < message.size() && message[end] != '"'; ++end) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value.
        if (message[end] == '\\') ++end;
      }
      ++end;
    }
    end = std::min(message.find(' ', end), message.size());
    fields.emplace_back(message.substr(at, equals - at), message.substr(equals + 1, end - equals - 1));
    at = end + 1;
  }
  return fields;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(EventLog, DatagramsAreCutToRfc3164sLengthKeepingTheFixedFields) {
  struct Case {
    const char* what;
    LogEvent event;
  };
  const std::string ascii = repeat("a", 300000);
  const std::string cjk = repeat("错", 100000);
  const std::string astral = repeat("\xF0\x9F\x98\x80", 60000);
  const std::string escaped = repeat("\x01\"\\\n", 40000);
  const std::string quoted_path = "\"" + repeat("\\'", 20000) + "\"";
  const std::string url = "https://127.0.0.1:9002/" + repeat("x", 100000);
  const std::vector<Case> cases = {
      {"ascii", {1002, EventLevel::Error, {{"outcome", "1"}, {"reason", ascii}, {"version", "1.0.0"}}}},
      {"cjk", {1003, EventLevel::Error, {{"outcome", "1"}, {"reason", cjk}, {"version", "1.0.0"}}}},
      {"astral", {1005, EventLevel::Warning, {{"outcome", "0"}, {"reason", astral}, {"version", "1.0.0"}}}},
      {"escaped",
       {1007,
        EventLevel::Error,
        {{"outcome", "101"}, {"reason", escaped}, {"position", escaped}, {"version", "1.0.0"}}}},
      {"quoted", {1004, EventLevel::Error, {{"outcome", "2"}, {"data_dir", quoted_path, true}, {"version", "1.0.0"}}}},
      {"bare", {1006, EventLevel::Warning, {{"outcome", "0"}, {"status", "401"}, {"url", url}, {"version", "1.0.0"}}}},
      {"new field",
       {1002,
        EventLevel::Error,
        {{"outcome", "1"}, {"reason", "failed to get agent info"}, {"detail", cjk}, {"version", "1.0.0"}}}},
  };
  for (const Case& c : cases) {
    // The seven-digit pid lengthens the header, which counts towards the limit together with the
    // message.
    const std::string datagram = syslog_datagram(c.event, 4194304, some_time());
    EXPECT_LE(datagram.size(), kMaxSyslogDatagram) << c.what;
    // A few bytes may stay free, because a four-byte character or a six-byte escape that does not
    // fit is left out whole.
    EXPECT_GE(datagram.size(), kMaxSyslogDatagram - 10) << c.what;  // the room is used
    EXPECT_TRUE(valid_utf8(datagram)) << c.what;
    // Rebuilds the header up to and including "]: ", so that rest begins at "event=".
    const std::string head = "<" + datagram.substr(1, datagram.find(']') - 1) + "]: ";
    std::string rest = datagram.substr(head.size());
    const std::string full = syslog_message(c.event);
    ASSERT_TRUE(rest.starts_with("event=" + std::to_string(c.event.id) + " outcome=" + c.event.fields[0].value + " "))
        << c.what << ": " << rest;
    EXPECT_TRUE(rest.ends_with(" version=1.0.0")) << c.what;
    // Each field is there, a short one whole, a long one cut at a whole
    // character and escape, "…" after its closing quote.
    const std::vector<std::pair<std::string, std::string>> cut = split_fields(rest);
    const std::vector<std::pair<std::string, std::string>> whole = split_fields(full);
    // There is one pair more than there are fields, because event= is split off as a pair too.
    ASSERT_EQ(cut.size(), c.event.fields.size() + 1) << c.what << ": " << rest;
    for (std::size_t i = 0; i < c.event.fields.size(); ++i) {
      const std::string& value = cut[i + 1].second;
      EXPECT_EQ(cut[i + 1].first, c.event.fields[i].name) << c.what;
      if (c.event.fields[i].value.size() < 100) {
        EXPECT_EQ(value, whole[i + 1].second) << c.what;
        continue;
      }
      ASSERT_TRUE(value.starts_with("\"") && value.ends_with("\"\xE2\x80\xA6")) << c.what << ": " << value;
      // Five bytes go: the opening quote, the closing quote and the three bytes of the ellipsis.
      const std::string body = value.substr(1, value.size() - 5);
      EXPECT_TRUE(whole_escapes(body)) << c.what << ": " << body;
      // A bare value is quoted when it is cut.
      const std::string& uncut = whole[i + 1].second;
      // A value that was bare has no opening quote in the full message, so one is added before the
      // prefixes are compared.
      EXPECT_TRUE((uncut.starts_with('"') ? uncut : "\"" + uncut).starts_with("\"" + body)) << c.what;
      EXPECT_GT(body.size(), 200u) << c.what;
    }
  }
}

TEST(EventLog, ShortFieldsStayWholeAndTheLongOnesShareTheRest) {
  const std::string a = repeat("a", 5000);
  const std::string b = repeat("b", 5000);
  const LogEvent event{1002,
                       EventLevel::Error,
                       {{"outcome", "1"}, {"reason", a}, {"detail", "short"}, {"url", b}, {"version", "1.0.0"}}};
  const std::string message = syslog_message(event, 400);
  EXPECT_LE(message.size(), 400u);
  EXPECT_NE(message.find(" detail=short "), std::string::npos) << message;
  // The count also takes in the a of "reason" and the a of "detail", two letters outside the cut
  // value; the tolerance of 2 leaves room for them.
  const std::size_t as = std::count(message.begin(), message.end(), 'a');
  const std::size_t bs = std::count(message.begin(), message.end(), 'b');
  EXPECT_LE(as > bs ? as - bs : bs - as, 2u) << message;
  // Nothing to cut: the message is the same whatever the limit.
  const LogEvent small{1001, EventLevel::Error, {{"outcome", "5"}, {"address", "127.0.0.1:9002"}, {"version", "1"}}};
  // The message is 53 bytes long, just under the limit of 54.
  EXPECT_EQ(syslog_message(small, 54), "event=1001 outcome=5 address=127.0.0.1:9002 version=1");
}

std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<DecodedChar> c = decode_utf8(text.substr(i), true);
    EXPECT_TRUE(c.has_value()) << "not WTF-8 at " << i;
    // Bytes that do not decode give no length to step by, so the count ends here after the failed
    // expectation.
    if (!c) return units;
    // A code point from 0x10000 up takes a surrogate pair in UTF-16.
    units += c->code >= 0x10000 ? 2 : 1;
    i += c->length;
  }
  return units;
}

TEST(EventLog, WindowsStringsAreCutFarBelowWhatReportEventTakes) {
  const std::string ascii = repeat("a", 65087);
  const std::string astral = repeat("\xF0\x9F\x98\x80", 40000);
  const std::string quoted_path = "\"" + repeat("\\'", 20000) + "\"";
  const LogEvent event{1007,
                       EventLevel::Error,
                       {{"outcome", "101"},
                        {"reason", ascii},
                        {"position", astral},
                        {"data_dir", quoted_path, true},
                        {"url", "short"},
                        {"version", "1.0.0"}}};
  // The strings are the values alone, in field order, so a string has the same index as its field.
  const std::vector<std::string> strings = event_strings(event);
  ASSERT_EQ(strings.size(), 6u);
  EXPECT_EQ(strings[0], "101");
  EXPECT_EQ(strings[4], "short");
  EXPECT_EQ(strings[5], "1.0.0");
  const std::string ellipsis = "\xE2\x80\xA6";
  // The ellipsis is one UTF-16 unit, which leaves the limit less one for the text.
  EXPECT_EQ(strings[1], repeat("a", kMaxEventString - 1) + ellipsis);
  // A pair of surrogates is never split.
  EXPECT_EQ(strings[2], repeat("\xF0\x9F\x98\x80", (kMaxEventString - 1) / 2) + ellipsis);
  // Still a quoted form, of the first characters, "…" after its quote.
  EXPECT_EQ(strings[3], "\"" + repeat("\\'", (kMaxEventString - 3) / 2) + "\"" + ellipsis);
  for (const std::string& text : strings) EXPECT_LE(utf16_units(text), kMaxEventString);
  // What fits stays as it is, quoted forms too.
  const LogEvent small{1004,
                       EventLevel::Error,
                       {{"outcome", "2"}, {"data_dir", "\"C:\\\\d\\u{1}\"", true}, {"version", "1.0.0"}}};
  EXPECT_EQ(event_strings(small), (std::vector<std::string>{"2", "\"C:\\\\d\\u{1}\"", "1.0.0"}));
}

}  // namespace

}  // namespace qv
