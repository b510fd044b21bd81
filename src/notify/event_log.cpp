#include "notify/event_log.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/outcome.h"
#include "base/text_util.h"
#include "base/version.h"
#include "notify/quote.h"

namespace qv {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Every event has these, short and of the launcher's own making: never cut.
bool is_fixed(std::string_view name) { return name == "outcome" || name == "version"; }

bool stands_bare(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\'' || c == '\\' || c == '=') return false;
  }
  return true;
}

// The next character of WTF-8 text: a byte that starts none stands for U+FFFD.
DecodedChar next_char(std::string_view text) {
  std::optional<DecodedChar> decoded = decode_utf8(text, true);
  return decoded ? decoded.value() : DecodedChar{0xFFFD, 1};
}

// The bytes of the first `count` characters of the text.
std::size_t prefix_length(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count && end < text.size(); ++i) end += next_char(text.substr(end)).length;
  return end;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = next_char(text.substr(at));
    units += c.code >= 0x10000 ? 2 : 1;
    at += c.length;
  }
  return units;
}

void append_json_escape(std::string& out, unsigned unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

// A text in double quotes with the escapes that JSON writes; what the quoted
// form of the console lines escapes as \u{...} is escaped here too, as
// \uXXXX (a pair of them beyond the BMP).
std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = next_char(text.substr(at));
    at += c.length;
    switch (c.code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    const bool surrogate = c.code >= 0xD800 && c.code <= 0xDFFF;
    if (!surrogate && is_printable(c.code) && !is_grapheme_extend(c.code)) {
      append_utf8(out, c.code);
    } else if (c.code >= 0x10000) {
      const char32_t v = c.code - 0x10000;
      append_json_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_json_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_json_escape(out, static_cast<unsigned>(c.code));
    }
  }
  out += '"';
  return out;
}

// The rendering of a prefix of the text, followed by "…", that measures at
// most `budget`: the longest such prefix that ends on a character. Each
// character measures at least 1, so at most `budget` of them can fit.
template <typename Render, typename Measure>
std::string cut_to_fit(std::string_view text, std::size_t budget, Render render, Measure measure) {
  auto cut = [&](std::size_t chars) {
    std::string rendered = render(text.substr(0, prefix_length(text, chars)));
    rendered += kEllipsis;
    return rendered;
  };
  std::size_t fits = 0, fails = budget + 1;
  while (fails - fits > 1) {
    const std::size_t middle = fits + (fails - fits) / 2;
    if (measure(cut(middle)) <= budget) {
      fits = middle;
    } else {
      fails = middle;
    }
  }
  return cut(fits);
}

// The text a field's value stands for.
std::string field_text(const EventField& field) {
  if (!field.quoted) return field.value;
  std::optional<std::string> text = unquote(field.value);
  return text ? std::move(text).value() : field.value;
}

std::string syslog_value(const EventField& field) {
  std::string text = field_text(field);
  return stands_bare(text) ? text : json_quoted(text);
}

std::string cut_syslog_value(const EventField& field, std::size_t budget) {
  return cut_to_fit(field_text(field), budget, json_quoted, [](const std::string& s) { return s.size(); });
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

std::string syslog_message(const LogEvent& event, std::size_t max_bytes) {
  std::string message = "event=" + std::to_string(event.id);
  std::vector<std::string> values;
  std::vector<std::size_t> variable;
  std::size_t fixed = message.size();
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    const EventField& field = event.fields[i];
    values.push_back(syslog_value(field));
    fixed += field.name.size() + 2;  // " key="
    if (is_fixed(field.name)) {
      fixed += values.back().size();
    } else {
      variable.push_back(i);
    }
  }
  std::size_t wanted = 0;
  for (std::size_t i : variable) wanted += values[i].size();
  std::size_t left = max_bytes > fixed ? max_bytes - fixed : 0;
  if (wanted > left) {
    // The shorter values stay whole while they fit their share; what they
    // leave goes to the longer ones, each cut to an equal share of the rest.
    std::stable_sort(variable.begin(), variable.end(),
                     [&](std::size_t a, std::size_t b) { return values[a].size() < values[b].size(); });
    for (std::size_t k = 0; k < variable.size(); ++k) {
      const std::size_t i = variable[k];
      const std::size_t share = left / (variable.size() - k);
      if (values[i].size() > share) values[i] = cut_syslog_value(event.fields[i], share);
      left -= std::min(left, values[i].size());
    }
  }
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    message += ' ';
    message += event.fields[i].name;
    message += '=';
    message += values[i];
  }
  return message;
}

std::string syslog_datagram(const LogEvent& event, long pid, const std::tm& local_time) {
  // English month names whatever the locale, as syslog readers expect them.
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[month], local_time.tm_mday, local_time.tm_hour,
                local_time.tm_min, local_time.tm_sec);
  const std::string head =
      "<" + std::to_string(syslog_priority(event.level)) + ">" + stamp + " quorvexdemo[" + std::to_string(pid) + "]: ";
  return head + syslog_message(event, kMaxSyslogDatagram > head.size() ? kMaxSyslogDatagram - head.size() : 0);
}

std::vector<std::string> event_strings(const LogEvent& event) {
  std::vector<std::string> strings;
  strings.reserve(event.fields.size());
  for (const EventField& field : event.fields) {
    if (is_fixed(field.name) || utf16_length(field.value) <= kMaxEventString) {
      strings.push_back(field.value);
    } else if (field.quoted) {
      strings.push_back(cut_to_fit(field_text(field), kMaxEventString, quote_wtf8, utf16_length));
    } else {
      strings.push_back(cut_to_fit(
          field.value, kMaxEventString, [](std::string_view s) { return std::string(s); }, utf16_length));
    }
  }
  return strings;
}

}  // namespace qv
