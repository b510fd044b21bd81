#include "notify/event_log.h"

#include <cstdio>

#include "base/outcome.h"
#include "base/version.h"
#include "notify/quote.h"

namespace qv {

namespace {

bool stands_bare(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\'' || c == '\\' || c == '=') return false;
  }
  return true;
}

// RFC 3164's severities; the facility is user (1).
int syslog_priority(EventLevel level) {
  constexpr int kUser = 1 << 3;
  switch (level) {
    case EventLevel::Error: return kUser | 3;
    case EventLevel::Warning: return kUser | 4;
    case EventLevel::Information: return kUser | 6;
  }
  return kUser | 3;
}

}  // namespace

LogEvent fatal_stop_event(std::string_view reason, const std::source_location& where) {
  std::string position = where.file_name();
  position += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column());
  return {event_id::kFatalStop,
          EventLevel::Error,
          {{"outcome", std::to_string(outcome::kFatal)},
           {"reason", std::string(reason)},
           {"position", std::move(position)},
           {"version", std::string(kLauncherVersion)}}};
}

std::string syslog_message(const LogEvent& event) {
  std::string message = "event=" + std::to_string(event.id);
  for (const EventField& field : event.fields) {
    message += ' ';
    message += field.name;
    message += '=';
    message += field.quoted || stands_bare(field.value) ? field.value : quote_text(field.value);
  }
  return message;
}

std::string syslog_datagram(const LogEvent& event, long pid, const std::tm& local_time) {
  // English month names whatever the locale, as syslog readers expect them.
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[month], local_time.tm_mday,
                local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  return "<" + std::to_string(syslog_priority(event.level)) + ">" + stamp + " quorvexdemo[" + std::to_string(pid) +
         "]: " + syslog_message(event);
}

}  // namespace qv
