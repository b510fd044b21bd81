// Events for the administrator: the Application event log on Windows, syslog
// elsewhere. One event per run that ends badly, so that a fleet's failures
// reach the place where its administrators look.
#pragma once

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

struct EventField {
  std::string_view name;  // the syslog key
  std::string value;      // on Windows the insertion string, %1 for the first field
  // The value is a quoted form already (a path's, say): syslog writes it as is.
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
// stands bare; any other is written in the quoted form of the console lines.
std::string syslog_message(const LogEvent& event);
// The datagram for /dev/log: "<PRI>Mmm dd hh:mm:ss quorvexdemo[PID]: " and
// the message, facility user, the level as err, warning or info.
std::string syslog_datagram(const LogEvent& event, long pid, const std::tm& local_time);

}  // namespace qv
