// Events for the administrator: the Application event log on Windows, the
// journal or syslog elsewhere. One event per run that ends badly, so that a fleet's failures
// reach the place where its administrators look.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class EventLevel { Error, Warning, Information };

// One fixed ID per kind of event. The Windows message table
// (res/quorvexdemo_messages.mc) and the README's event table follow this list.
namespace event_id {
inline constexpr uint16_t kAgentRefused = 1001;
inline constexpr uint16_t kAgentFailed = 1002;
inline constexpr uint16_t kSettingsUnusable = 1003;
inline constexpr uint16_t kDataMissing = 1004;
inline constexpr uint16_t kCloseFailed = 1005;
inline constexpr uint16_t kCloseRejected = 1006;
inline constexpr uint16_t kFatalStop = 1007;
inline constexpr uint16_t kRunEnded = 1008;
}  // namespace event_id

// What every event is cut to fit: a whole syslog datagram (RFC 3164 allows
// 1024 bytes, busybox's syslogd keeps 1023), one Windows insertion string in
// UTF-16 units (ReportEventW refuses one of more than 31,839 characters), and
// one journal field, NAME=value, in bytes (journalctl -o json shows a field of
// 4096 bytes or more as null).
inline constexpr std::size_t kMaxSyslogDatagram = 1023;
inline constexpr std::size_t kMaxEventString = 1024;
inline constexpr std::size_t kMaxJournalField = 4095;

// What a field's value is, for the writers that show the kinds apart.
enum class FieldKind {
  Text,    // UTF-8 text
  OsPath,  // an OS path as the launcher holds it: bytes on Linux, WTF-8 on Windows
};

struct EventField {
  std::string_view name;  // the syslog key; QUORVEX_ and its upper case name the journal field
  std::string value;      // as it is; each writer renders it (%1 on Windows for the first field)
  FieldKind kind = FieldKind::Text;
  bool operator==(const EventField&) const = default;
};

struct LogEvent {
  uint16_t id = 0;
  EventLevel level = EventLevel::Error;
  std::vector<EventField> fields;
  bool operator==(const LogEvent&) const = default;
};

// Hands the event to the system's log. It never fails visibly and never
// waits: a log that is missing, refuses or does not keep up loses the event,
// and nothing else about the run changes.
void report_event(const LogEvent& event) noexcept;

// The fatal stop's own event: outcome 101, the reason and where it stopped.
LogEvent fatal_stop_event(std::string_view reason, const std::source_location& where);

// The syslog message: "event=ID", then each field as key=value, one space
// apart. A value of printable ASCII without space, quotes, backslash or "="
// stands bare; any other is quoted with the escapes JSON writes (\" \\ \n \r
// \t \uXXXX), which log readers decode. Values are read as bytes: what is not
// UTF-8 (a surrogate's three bytes too) is U+FFFD. When the message would be longer than
// max_bytes, the variable fields (all but outcome and version) are cut: the
// longest first, each to an equal share of what is left, written quoted with
// "…" after the closing quote, never inside a character or an escape.
std::string syslog_message(const LogEvent& event, std::size_t max_bytes = SIZE_MAX);
// Bytes as a JSON string, in double quotes with the escapes JSON writes: what
// the console's quoted form escapes as \u{...} is escaped as \uXXXX (a pair
// beyond the BMP), and a byte that is not UTF-8 is U+FFFD.
std::string json_quoted(std::string_view bytes);
// The datagram for /dev/log: "<PRI>Mmm dd hh:mm:ss quorvexdemo[PID]: " and
// the message, facility user, the level as err, warning or info; at most
// kMaxSyslogDatagram bytes.
std::string syslog_datagram(const LogEvent& event, long pid, const std::tm& local_time);
// The insertion strings of the Windows event, in UTF-8 (WTF-8): a text as
// shown_wtf8 writes it (no control, bidi control or separator stands raw), an
// OS path in its quoted form; each variable one cut to kMaxEventString UTF-16
// units with "…" at the end (a quoted form stays one: cut inside, "…" after
// its closing quote).
std::vector<std::string> event_strings(const LogEvent& event);

// The journal's fixed MESSAGE_ID of an event ID, 32 lower-case hex digits
// (packaging/quorvexdemo.catalog explains each); empty for an unknown ID.
std::string_view journal_message_id(uint16_t id);
// The datagram for the journal's native socket: MESSAGE (the syslog message),
// PRIORITY, SYSLOG_FACILITY, SYSLOG_IDENTIFIER, SYSLOG_PID, MESSAGE_ID,
// QUORVEX_EVENT, then QUORVEX_<KEY> for each field with its value as it is;
// a field longer than kMaxJournalField bytes has its value cut to its first
// characters and "…". A field is KEY=value and a line feed; one whose
// value holds a line feed is KEY, a line feed, the value's length as 64-bit
// little-endian, the value and a line feed.
std::string journal_datagram(const LogEvent& event, long pid);

}  // namespace qv
