// Events for the administrator: the Application event log on Windows, syslog
// elsewhere. One event per run that ends badly, so that a fleet's failures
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

// What every event is cut to fit: RFC 3164's whole datagram, and one Windows
// insertion string in UTF-16 units (ReportEventW refuses one of more than
// 31,839 characters).
inline constexpr std::size_t kMaxSyslogDatagram = 1024;
inline constexpr std::size_t kMaxEventString = 1024;

struct EventField {
  std::string_view name;  // the syslog key
  std::string value;      // on Windows the insertion string, %1 for the first field
  // The value is the console's quoted form of a text (a path's, say): Windows
  // shows it as it is, syslog writes the text it stands for.
  bool quoted = false;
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
// \t \uXXXX), which log readers decode. When the message would be longer than
// max_bytes, the variable fields (all but outcome and version) are cut: the
// longest first, each to an equal share of what is left, written quoted with
// "…" after the closing quote, never inside a character or an escape.
std::string syslog_message(const LogEvent& event, std::size_t max_bytes = SIZE_MAX);
// The datagram for /dev/log: "<PRI>Mmm dd hh:mm:ss quorvexdemo[PID]: " and
// the message, facility user, the level as err, warning or info; at most
// kMaxSyslogDatagram bytes.
std::string syslog_datagram(const LogEvent& event, long pid, const std::tm& local_time);
// The insertion strings of the Windows event, in UTF-8 (WTF-8): the values,
// each variable one cut to kMaxEventString UTF-16 units with "…" at the end
// (a quoted form stays one: cut inside, "…" after its closing quote).
std::vector<std::string> event_strings(const LogEvent& event);

}  // namespace qv
