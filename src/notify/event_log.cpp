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

std::size_t byte_length(std::string_view text) { return text.size(); }

std::size_t utf16_length(std::string_view wtf8) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < wtf8.size();) {
    const std::optional<DecodedChar> c = decode_utf8(wtf8.substr(at), true);
    units += c && c->code >= 0x10000 ? 2 : 1;
    at += c ? c->length : 1;
  }
  return units;
}

void append_json_escape(std::string& out, unsigned unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

std::string as_is(std::string_view bytes) { return std::string(bytes); }

std::string syslog_value(const EventField& field) {
  return stands_bare(field.value) ? field.value : json_quoted(field.value);
}

std::string cut_syslog_value(const EventField& field, std::size_t budget) {
  return cut_to_fit(field.value, budget, false, json_quoted, byte_length);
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

std::string json_quoted(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t at = 0; at < bytes.size();) {
    const QuotedChar c = next_quoted_char(bytes.substr(at), false);
    at += c.length;
    switch (c.kind) {
      case QuotedChar::Kind::Shown: append_utf8(out, c.code); break;
      case QuotedChar::Kind::Named:
        switch (c.code) {
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\'': out += '\''; break;  // JSON has no such escape
          default: out += '\\'; out += static_cast<char>(c.code);
        }
        break;
      case QuotedChar::Kind::Escaped:
        if (c.code >= 0x10000) {
          const char32_t v = c.code - 0x10000;
          append_json_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
          append_json_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          append_json_escape(out, static_cast<unsigned>(c.code));
        }
        break;
      case QuotedChar::Kind::Byte: append_utf8(out, 0xFFFD); break;
    }
  }
  out += '"';
  return out;
}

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
    // A path shows as on the console lines; any text with its controls,
    // bidi controls and separators escaped, so that no value reorders or
    // breaks the text Event Viewer shows around it.
    const RenderText render = field.kind == FieldKind::OsPath ? quote_wtf8 : shown_wtf8;
    std::string shown = render(field.value);
    if (!is_fixed(field.name) && utf16_length(shown) > kMaxEventString) {
      shown = cut_to_fit(field.value, kMaxEventString, true, render, utf16_length);
    }
    strings.push_back(std::move(shown));
  }
  return strings;
}

std::string_view journal_message_id(uint16_t id) {
  // Made once, at random; the catalog's entries carry the same.
  switch (id) {
    case event_id::kAgentRefused: return "9a9ff40e329248b1ad6060ba5cc46f22";
    case event_id::kAgentFailed: return "5aec80c6290847c1963f210fdc8fd075";
    case event_id::kSettingsUnusable: return "6c84215cdb83455ca7ebc20f97ee2ae3";
    case event_id::kDataMissing: return "fc2c6d52b0614662b6638fc8decaccbb";
    case event_id::kCloseFailed: return "974e9cba255c49deb20c7369527ff367";
    case event_id::kCloseRejected: return "6e1321e0fe1942bfbc41f3849211d373";
    case event_id::kFatalStop: return "12d9f035dd9e4ee9916ac7baf7de9718";
    case event_id::kRunEnded: return "6790af368afa4577a96d66544459a3e2";
    default: return {};
  }
}

std::string journal_datagram(const LogEvent& event, long pid) {
  std::string datagram;
  auto add = [&datagram](std::string_view key, std::string_view value) {
    datagram += key;
    if (value.find('\n') == std::string_view::npos) {
      datagram += '=';
    } else {
      datagram += '\n';
      uint64_t length = value.size();
      for (int i = 0; i < 8; ++i, length >>= 8) datagram += static_cast<char>(length & 0xFF);
    }
    datagram += value;
    datagram += '\n';
  };
  // What a field's value may take of kMaxJournalField beside its name and "=".
  auto budget = [](std::string_view key) { return kMaxJournalField - key.size() - 1; };
  add("MESSAGE", syslog_message(event, budget("MESSAGE")));
  add("PRIORITY", std::to_string(syslog_priority(event.level) & 7));
  add("SYSLOG_FACILITY", "1");
  add("SYSLOG_IDENTIFIER", "quorvexdemo");
  add("SYSLOG_PID", std::to_string(pid));
  if (const std::string_view message_id = journal_message_id(event.id); !message_id.empty()) {
    add("MESSAGE_ID", message_id);
  }
  add("QUORVEX_EVENT", std::to_string(event.id));
  for (const EventField& field : event.fields) {
    std::string key = "QUORVEX_";
    for (char c : field.name) key += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    add(key, field.value.size() <= budget(key) ? field.value
                                               : cut_to_fit(field.value, budget(key), false, as_is, byte_length));
  }
  return datagram;
}

}  // namespace qv
