/*
 * Builds LogEvent values and compares their renderings as syslog text, Windows event strings and
 * systemd journal datagrams with expected bytes. Small events are compared in full, which pins
 * field order, quoting and escapes. For oversized syslog events the exact cut is left open, so the
 * datagram is split back into fields and each is checked as a prefix of its uncut form, ending
 * between characters and escapes. Windows strings are measured in UTF-16 units, the other forms in
 * bytes. The tests share helper functions but no state, so they can run in any order.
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

// Dots, colons and slashes leave a value bare. A space, an equals sign, a quote, a backslash, a
// control character or non-ASCII text puts it in double quotes, and so does an empty value, which
// would otherwise leave nothing after the equals sign.
TEST(EventLog, SyslogValuesStandBareOnlyWhenNothingCouldBeMisread) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"5", "5"},
      {"1.0.0", "1.0.0"},
      {"127.0.0.1:9002", "127.0.0.1:9002"},
      {"https://127.0.0.1:9002/demo/t/quorvex-demo/close", "https://127.0.0.1:9002/demo/t/quorvex-demo/close"},
      {"", "\"\""},
      {"failed to get agent info", "\"failed to get agent info\""},
      {"a=b", "\"a=b\""},
      {"say \"no\"", "\"say \\\"no\\\"\""},
      {"it's", "\"it's\""},
      {"C:\\q", "\"C:\\\\q\""},
      // One line, whatever the text holds, in the escapes JSON writes.
      {"two\nlines\r\tand\x01\x7f", "\"two\\nlines\\r\\tand\\u0001\\u007f\""},
      {"错误", "\"错误\""},
      {"\xF0\x9F\x98\x80 e\xCC\x81", "\"\xF0\x9F\x98\x80 e\\u0301\""},
      {"\xE2\x80\xAE rtl \xE2\x80\xA8", "\"\\u202e rtl \\u2028\""},
      {"\xF3\xA0\x80\x81", "\"\\udb40\\udc01\""},
      // What is not UTF-8 reads as U+FFFD, as any reader of UTF-8 shows it;
      // so do a surrogate's bytes, alone or as a pair, which are no UTF-8.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xED\xB8\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\xBD\xED\xB8\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    // The field kind must make no difference here, unlike in event_strings, where an OsPath is
    // quoted and a Text is not.
    for (FieldKind kind : {FieldKind::Text, FieldKind::OsPath}) {
      // A path is written as any text: the path itself, which readers decode.
      const LogEvent event{1002, EventLevel::Error, {{"reason", c.value, kind}}};
      EXPECT_EQ(syslog_message(event), "event=1002 reason=" + c.written) << c.value;
    }
  }
  // An event without fields ends right after its id, with no trailing space.
  EXPECT_EQ(syslog_message({1008, EventLevel::Information, {}}), "event=1008");
  // Fields follow in the order given, one space between them, and are not sorted by name.
  EXPECT_EQ(syslog_message({1001, EventLevel::Error, {{"outcome", "5"}, {"address", "127.0.0.1:9002"}}}),
            "event=1001 outcome=5 address=127.0.0.1:9002");
}

// The number in angle brackets is facility times 8 plus severity. User is facility 1, so an error
// (3) gives 8 + 3 = 11, a warning (4) gives 12 and information (6) gives 14.
TEST(EventLog, DatagramCarriesFacilityUserTheLevelIdentAndPid) {
  std::tm time{};
  // The year never shows in the expected stamp. Months count from 0 in std::tm, so 11 is Dec.
  time.tm_year = 124;
  time.tm_mon = 11;
  time.tm_mday = 5;
  time.tm_hour = 9;
  time.tm_min = 3;
  time.tm_sec = 7;
  const std::vector<EventField> fields = {{"outcome", "0"}};
  // A one-digit day is padded with a space, not a zero, hence the two spaces in "Dec  5"; hour,
  // minute and second are padded with zeros. The 25th below fills both places.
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
  // Captured once and used for both the event and the expected text. A second current() call would
  // sit on another line and give another position.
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

// Only the date is set, so the clock reads 00:00:00. The day needs a value because std::tm counts
// days from 1, and a zeroed one would be out of range.
std::tm some_time() {
  std::tm time{};
  time.tm_mon = 11;
  time.tm_mday = 5;
  return time;
}

// A JSON string body (between the quotes) that ends on no broken escape.
bool whole_escapes(std::string_view body) {
  // Walks escape by escape instead of looking at the last byte alone: a body ending in two
  // backslashes is whole, one ending in a single backslash is not.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (i + 1 == body.size()) return false;
    if (body[i + 1] == 'u') {
      if (i + 6 > body.size()) return false;
      // Moves to the last digit; the loop's own increment then steps past it.
      i += 5;
    } else {
      // Skips the escaped character, so the second backslash of a pair is not taken for the start
      // of a new escape.
      ++i;
    }
  }
  return true;
}

// Decodes from front to back and fails at the first sequence decode_utf8 rejects. The false
// argument asks for strict UTF-8, in contrast to utf16_units, which passes true to let lone
// surrogates through. Empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::optional<DecodedChar> c = decode_utf8(text.substr(i), false);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

// key=value pairs as written: a value bare, or quoted and perhaps "…" after it.
std::vector<std::pair<std::string, std::string>> split_fields(std::string_view message) {
  // Values keep their quotes and whatever follows them. For example, event=1 reason="a b"…
  // version=2 gives three pairs, the second being reason with "a b"…, quotes included. The event
  // id is the first pair, so field i of a LogEvent is found at i + 1.
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t equals = message.find('=', at);
    if (equals == std::string_view::npos) break;
    std::size_t end = equals + 1;
    if (end < message.size() && message[end] == '"') {
      // Looks for the closing quote, stepping over the character after each backslash so that an
      // escaped quote does not end the value.
      for (++end; end < message.size() && message[end] != '"'; ++end) {
        if (message[end] == '\\') ++end;
      }
      ++end;
    }
    // The search for a space starts behind the closing quote, so spaces inside the quotes do not
    // split the value and an "…" after them still belongs to it. The last field has no space after
    // it, and min turns npos into the end of the message.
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
  // The inputs differ in what a cut could split: one-byte, three-byte and four-byte characters,
  // then escapes. Each four-byte piece of "escaped" is written as 6 + 2 + 2 + 2 = 12 bytes, so a
  // limit applied before escaping would overshoot. The apostrophes force quotes but need no
  // escape, and the url is bare until it is cut.
  const std::string ascii = repeat("a", 300000);
  const std::string cjk = repeat("错", 100000);
  const std::string astral = repeat("\xF0\x9F\x98\x80", 60000);
  const std::string escaped = repeat("\x01\"\\\n", 40000);
  const std::string path = repeat("'", 20000);
  const std::string url = "https://127.0.0.1:9002/" + repeat("x", 100000);
  const std::vector<Case> cases = {
      {"ascii", {1002, EventLevel::Error, {{"outcome", "1"}, {"reason", ascii}, {"version", "1.0.0"}}}},
      {"cjk", {1003, EventLevel::Error, {{"outcome", "1"}, {"reason", cjk}, {"version", "1.0.0"}}}},
      {"astral", {1005, EventLevel::Warning, {{"outcome", "0"}, {"reason", astral}, {"version", "1.0.0"}}}},
      {"escaped",
       {1007,
        EventLevel::Error,
        {{"outcome", "101"}, {"reason", escaped}, {"position", escaped}, {"version", "1.0.0"}}}},
      {"path",
       {1004, EventLevel::Error, {{"outcome", "2"}, {"data_dir", path, FieldKind::OsPath}, {"version", "1.0.0"}}}},
      {"bare", {1006, EventLevel::Warning, {{"outcome", "0"}, {"status", "401"}, {"url", url}, {"version", "1.0.0"}}}},
      {"new field",
       {1002,
        EventLevel::Error,
        {{"outcome", "1"}, {"reason", "failed to get agent info"}, {"detail", cjk}, {"version", "1.0.0"}}}},
  };
  for (const Case& c : cases) {
    // A pid of seven digits makes for a long header, which counts against the same limit as the
    // message.
    const std::string datagram = syslog_datagram(c.event, 4194304, some_time());
    EXPECT_LE(datagram.size(), kMaxSyslogDatagram) << c.what;
    // The limit cannot always be met exactly, as a cut that stops before a four-byte character or
    // a six-byte escape leaves a few bytes over.
    EXPECT_GE(datagram.size(), kMaxSyslogDatagram - 10) << c.what;  // the room is used
    EXPECT_TRUE(valid_utf8(datagram)) << c.what;
    // Rebuilds the header up to the bracket after the pid; only its length is used, to find where
    // the message begins.
    const std::string head = "<" + datagram.substr(1, datagram.find(']') - 1) + "]: ";
    std::string rest = datagram.substr(head.size());
    const std::string full = syslog_message(c.event);
    // Reads fields[0] as the outcome, so every case above has to list outcome first.
    ASSERT_TRUE(rest.starts_with("event=" + std::to_string(c.event.id) + " outcome=" + c.event.fields[0].value + " "))
        << c.what << ": " << rest;
    EXPECT_TRUE(rest.ends_with(" version=1.0.0")) << c.what;
    // Each field is there, a short one whole, a long one cut at a whole
    // character and escape, "…" after its closing quote.
    const std::vector<std::pair<std::string, std::string>> cut = split_fields(rest);
    const std::vector<std::pair<std::string, std::string>> whole = split_fields(full);
    // One more than the event's fields, for the event id. This has to be an ASSERT, because the
    // loop below indexes cut by the event's field count.
    ASSERT_EQ(cut.size(), c.event.fields.size() + 1) << c.what << ": " << rest;
    for (std::size_t i = 0; i < c.event.fields.size(); ++i) {
      const std::string& value = cut[i + 1].second;
      EXPECT_EQ(cut[i + 1].first, c.event.fields[i].name) << c.what;
      // The table holds values either far below 100 bytes or far above, so this tells the fields
      // that must stay whole from those that must be cut.
      if (c.event.fields[i].value.size() < 100) {
        EXPECT_EQ(value, whole[i + 1].second) << c.what;
        continue;
      }
      ASSERT_TRUE(value.starts_with("\"") && value.ends_with("\"\xE2\x80\xA6")) << c.what << ": " << value;
      // The five bytes dropped are the opening quote, the closing quote and the three bytes of
      // "…".
      const std::string body = value.substr(1, value.size() - 5);
      EXPECT_TRUE(whole_escapes(body)) << c.what << ": " << body;
      // A bare value is quoted when it is cut.
      const std::string& uncut = whole[i + 1].second;
      // What is left must be the beginning of the full rendering. The url's full form has no
      // quote, so one is put before it to compare like with like.
      EXPECT_TRUE((uncut.starts_with('"') ? uncut : "\"" + uncut).starts_with("\"" + body)) << c.what;
      // Guards against a cut that meets the limit by nearly emptying a field, also where two long
      // fields share the room, as reason and position do in "escaped".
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
  // Counts over the whole message, names included. "reason" and "detail" add two a's and no name
  // or short value adds a b, so equal shares already differ by 2, which is all the tolerance below
  // allows.
  const std::size_t as = std::count(message.begin(), message.end(), 'a');
  const std::size_t bs = std::count(message.begin(), message.end(), 'b');
  // The counts are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge number.
  EXPECT_LE(as > bs ? as - bs : bs - as, 2u) << message;
  // Nothing to cut: the message is the same whatever the limit.
  const LogEvent small{1001, EventLevel::Error, {{"outcome", "5"}, {"address", "127.0.0.1:9002"}, {"version", "1"}}};
  // The message is 53 bytes long, so a limit of 54 leaves it just enough room.
  EXPECT_EQ(syslog_message(small, 54), "event=1001 outcome=5 address=127.0.0.1:9002 version=1");
}

// Counts the UTF-16 code units the text would take: two for a character from U+10000 up, one for
// any other. "a" and an emoji together count 3, though they are five bytes of UTF-8. A lone
// surrogate counts as one.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<DecodedChar> c = decode_utf8(text.substr(i), true);
    EXPECT_TRUE(c.has_value()) << "not WTF-8 at " << i;
    // EXPECT_TRUE does not stop the function, and without a decoded length the loop could not move
    // on, so the count so far is returned.
    if (!c) return units;
    units += c->code >= 0x10000 ? 2 : 1;
    i += c->length;
  }
  return units;
}

TEST(EventLog, WindowsStringsAreCutFarBelowWhatReportEventTakes) {
  const std::string ascii = repeat("a", 65087);
  const std::string astral = repeat("\xF0\x9F\x98\x80", 40000);
  const std::string path = repeat("'", 20000);
  const std::string controls = repeat("\x01", 5000);
  const LogEvent event{1007,
                       EventLevel::Error,
                       {{"outcome", "101"},
                        {"reason", ascii},
                        {"position", astral},
                        {"data_dir", path, FieldKind::OsPath},
                        {"detail", controls},
                        {"url", "short"},
                        {"version", "1.0.0"}}};
  const std::vector<std::string> strings = event_strings(event);
  // The strings are the values alone, one per field in the event's order; neither the names nor
  // the event id are among them.
  ASSERT_EQ(strings.size(), 7u);
  EXPECT_EQ(strings[0], "101");
  EXPECT_EQ(strings[5], "short");
  EXPECT_EQ(strings[6], "1.0.0");
  const std::string ellipsis = "\xE2\x80\xA6";
  // "…" is three bytes but one UTF-16 unit, hence the minus 1. The expectations below round down
  // to whole characters or escapes. Were the limit 100, 99 a's would fit; 49 emoji of two units
  // each; (100 - 3) / 2 = 48 escaped apostrophes, the 3 being two quotes and "…"; and 99 / 5 = 19
  // control escapes.
  EXPECT_EQ(strings[1], repeat("a", kMaxEventString - 1) + ellipsis);
  // A pair of surrogates is never split.
  EXPECT_EQ(strings[2], repeat("\xF0\x9F\x98\x80", (kMaxEventString - 1) / 2) + ellipsis);
  // Still a quoted form, of the first characters, "…" after its quote.
  EXPECT_EQ(strings[3], "\"" + repeat("\\'", (kMaxEventString - 3) / 2) + "\"" + ellipsis);
  // Cut between escapes, never inside one.
  EXPECT_EQ(strings[4], repeat("\\u{1}", (kMaxEventString - 1) / 5) + ellipsis);
  // Checks the limit itself in UTF-16 units, apart from the exact strings above.
  for (const std::string& text : strings) EXPECT_LE(utf16_units(text), kMaxEventString);
  // What fits stays whole: a path in its quoted form, as on the console line.
  const LogEvent small{
      1004,
      EventLevel::Error,
      {{"outcome", "2"}, {"data_dir", "C:\\d\x01\xED\xA0\x80", FieldKind::OsPath}, {"version", "1.0.0"}}};
  EXPECT_EQ(event_strings(small), (std::vector<std::string>{"2", "\"C:\\\\d\\u{1}\\u{d800}\"", "1.0.0"}));
}

TEST(EventLog, WindowsStringsShowNoCharacterThatReordersOrBreaksTheText) {
  // What an agent may put into a reply that is no JSON, or a redirect's URL:
  // bidi overrides, isolates and marks, separators, NEL, DEL, BOM.
  const std::string agent_text = "a\u202Eb\u2066c\u200Fd\u2028e\u2029f\u0085g\x7Fh\uFEFFi\u200Ej\u061Ck\x1B[31ml\tm\nn";
  const std::vector<std::string> raw = {"\u202E", "\u2066", "\u200F", "\u2028", "\u2029", "\u0085", "\x7F",
                                        "\uFEFF", "\u200E", "\u061C", "\x1B",   "\t",     "\n"};
  const LogEvent event{1002,
                       EventLevel::Error,
                       {{"outcome", "1"},
                        {"reason", agent_text},
                        {"detail", "reply body is not JSON: " + agent_text},
                        {"data_dir", agent_text, FieldKind::OsPath},
                        {"url", repeat(agent_text, 200)},
                        {"version", "1.0.0"}}};
  const std::vector<std::string> strings = event_strings(event);
  ASSERT_EQ(strings.size(), 6u);
  for (const std::string& text : strings) {
    // A plain byte search is enough, since the bytes of one UTF-8 character never match in the
    // middle of another.
    for (const std::string& c : raw) EXPECT_EQ(text.find(c), std::string::npos) << text.substr(0, 80);
  }
  // Each in the quoted form's escapes; a text's backslashes and quotes stand
  // as they are, a path is its quoted form.
  EXPECT_EQ(strings[1],
            "a\\u{202e}b\\u{2066}c\\u{200f}d\\u{2028}e\\u{2029}f\\u{85}g\\u{7f}h\\u{feff}i\\u{200e}j\\u{61c}k\\u{1b}["
            "31ml\\tm\\nn");
  // This equality holds because agent_text has no quote or backslash, the characters that are
  // escaped in a path but left alone in a text.
  EXPECT_EQ(strings[3], "\"" + strings[1] + "\"");
  EXPECT_EQ(event_strings({1003, EventLevel::Error, {{"reason", "C:\\a \"b\" it's"}}}),
            (std::vector<std::string>{"C:\\a \"b\" it's"}));
  // The same text in a datagram and in the journal's MESSAGE holds none raw either.
  std::tm time{};
  const std::string datagram = syslog_datagram(event, 1, time);
  // The raw list includes the line feed and the tab, so this also shows that the datagram is a
  // single line.
  for (const std::string& c : raw) EXPECT_EQ(datagram.find(c), std::string::npos) << datagram;
}

TEST(EventLog, JournalDatagramCarriesEachFieldWhole) {
  const LogEvent event{1004,
                       EventLevel::Error,
                       {{"outcome", "2"}, {"data_dir", "/srv/d\nx\xFF\xE9", FieldKind::OsPath}, {"version", "1.0.0"}}};
  // A value with a line feed cannot use the NAME=value line, so it takes the journal's binary
  // form: name, line feed, length as 64-bit little-endian, data, line feed. The value is 10 bytes,
  // hence 0x0a. The explicit 25 is 16 for the name, 1 for the line feed and 8 for the length;
  // without it the literal would end at its first NUL.
  const std::string binary = std::string("QUORVEX_DATA_DIR\n\x0a\0\0\0\0\0\0\0", 25) + "/srv/d\nx\xFF\xE9\n";
  // MESSAGE is readable text, with the line feed escaped and the two invalid bytes replaced by
  // U+FFFD, while QUORVEX_DATA_DIR keeps the original bytes. PRIORITY is the syslog severity
  // without the facility.
  EXPECT_EQ(journal_datagram(event, 4242),
            "MESSAGE=event=1004 outcome=2 data_dir=\"/srv/d\\nx\xEF\xBF\xBD\xEF\xBF\xBD\" version=1.0.0\n"
            "PRIORITY=3\n"
            "SYSLOG_FACILITY=1\n"
            "SYSLOG_IDENTIFIER=quorvexdemo\n"
            "SYSLOG_PID=4242\n"
            "MESSAGE_ID=fc2c6d52b0614662b6638fc8decaccbb\n"
            "QUORVEX_EVENT=1004\n"
            "QUORVEX_OUTCOME=2\n" +
                binary + "QUORVEX_VERSION=1.0.0\n");
  EXPECT_TRUE(journal_datagram({1005, EventLevel::Warning, {}}, 1).starts_with("MESSAGE=event=1005\nPRIORITY=4\n"));
  EXPECT_TRUE(journal_datagram({1008, EventLevel::Information, {}}, 1).starts_with("MESSAGE=event=1008\nPRIORITY=6\n"));
}

TEST(EventLog, JournalMessageIdsAreFixedAndDistinct) {
  std::vector<std::string> ids;
  for (uint16_t id = 1001; id <= 1008; ++id) {
    const std::string message_id(journal_message_id(id));
    EXPECT_EQ(message_id.size(), 32u) << id;
    EXPECT_EQ(message_id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.push_back(message_id);
  }
  // std::unique only finds equal neighbours, so the ids must be sorted first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(journal_message_id(999), "");
  // An event id that has no message id leaves the MESSAGE_ID line out altogether.
  EXPECT_EQ(journal_datagram({999, EventLevel::Error, {}}, 1).find("MESSAGE_ID"), std::string::npos);
}

TEST(EventLog, LongJournalValuesAreCutToTheirFirstCharacters) {
  // A field's whole data, NAME=value, stays under the 4096 bytes from which
  // journalctl -o json shows null.
  const auto budget = [](std::string_view name) { return kMaxJournalField - name.size() - 1; };
  // The name and its equals sign count too: QUORVEX_REASON takes 14 + 1 bytes from
  // kMaxJournalField. Each name therefore has a budget of its own.
  const std::size_t reason = budget("QUORVEX_REASON");
  const std::string cjk = repeat("错", 3000);  // 9000 bytes
  const std::string line_feeds = repeat("\n", 5000);
  const LogEvent event{1002,
                       EventLevel::Error,
                       {{"outcome", "1"},
                        {"reason", std::string(reason, 'r')},
                        {"detail", cjk + "x"},
                        {"status", line_feeds},
                        {"version", "1.0.0"}}};
  // One byte over the budget. The cut has to make room for the three bytes of "…", so reason + 1
  // bytes become reason - 3 of them plus 3, exactly the budget again.
  const LogEvent longer{1003, EventLevel::Error, {{"outcome", "1"}, {"reason", std::string(reason + 1, 'r')}}};
  const std::string datagram = journal_datagram(event, 1);
  const std::string ellipsis = "\xE2\x80\xA6";
  // Whole up to the limit, cut one byte beyond it.
  EXPECT_NE(datagram.find("\nQUORVEX_REASON=" + std::string(reason, 'r') + "\n"), std::string::npos);
  EXPECT_NE(journal_datagram(longer, 1).find("\nQUORVEX_REASON=" + std::string(reason - 3, 'r') + ellipsis + "\n"),
            std::string::npos);
  // Between characters, "…" after them.
  EXPECT_NE(datagram.find("\nQUORVEX_DETAIL=" + repeat("错", (budget("QUORVEX_DETAIL") - 3) / 3) + ellipsis + "\n"),
            std::string::npos);
  // Line feeds force the binary form, whose length must be that of the cut value: status - 3 line
  // feeds and the 3 bytes of "…". The low byte comes first, so 4000, or 0x0FA0, would be A0 then
  // 0F. Two bytes are enough below 65536 and the other six stay zero.
  const std::size_t status = budget("QUORVEX_STATUS");
  std::string length(8, '\0');
  length[0] = static_cast<char>(status & 0xFF);
  length[1] = static_cast<char>(status >> 8);
  EXPECT_NE(datagram.find("\nQUORVEX_STATUS\n" + length + repeat("\n", status - 3) + ellipsis + "\n"),
            std::string::npos);
  // MESSAGE is the syslog message within the same limit.
  const std::size_t message_end = datagram.find('\n');
  // The first line feed ends MESSAGE, because those in the status value are escaped there.
  // message_end is thus the length of "MESSAGE=" and its text together, the size the limit applies
  // to.
  EXPECT_EQ(datagram.substr(0, message_end), "MESSAGE=" + syslog_message(event, budget("MESSAGE")));
  EXPECT_LE(message_end, kMaxJournalField);
  EXPECT_GT(message_end, kMaxJournalField - 10);
}

}  // namespace

}  // namespace qv
