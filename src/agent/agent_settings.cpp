#include "agent/agent_settings.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "agent/json_reader.h"
#include "agent/settings_file.h"
#include "base/paths.h"
#include "base/text_util.h"
#include "notify/quote.h"

namespace qv {

namespace {

// A member's value as one event of the reader gave it.
struct Value {
  const std::string* text = nullptr;  // a string
  std::optional<int64_t> integer;     // an integer within int64_t
  std::optional<bool> boolean;        // true or false
};

template <std::string AgentSettings::*field>
[[nodiscard]] bool set_text(AgentSettings& settings, const Value& value) {
  if (value.text == nullptr) return false;
  settings.*field = *value.text;
  return true;
}

[[nodiscard]] bool set_scheme(AgentSettings& settings, const Value& value) {
  if (value.text == nullptr || (*value.text != "https" && *value.text != "http")) return false;
  settings.scheme = *value.text;
  return true;
}

[[nodiscard]] bool set_port(AgentSettings& settings, const Value& value) {
  if (!value.integer || *value.integer < 1 || *value.integer > 65535) return false;
  settings.port = static_cast<uint16_t>(*value.integer);
  return true;
}

// 64 digits, or 32 pairs with a colon between each, as `openssl x509
// -fingerprint -sha256` prints them: administrators copy the pin from there.
[[nodiscard]] bool set_cert_digest(AgentSettings& settings, const Value& value) {
  if (value.text == nullptr) return false;
  const std::string& text = *value.text;
  std::array<uint8_t, 32> digest{};
  const bool pairs = text.size() == 3 * digest.size() - 1;
  if (!pairs && text.size() != 2 * digest.size()) return false;
  const size_t step = pairs ? 3 : 2;
  for (size_t i = 0; i < digest.size(); ++i) {
    const size_t at = i * step;
    if (pairs && i > 0 && text[at - 1] != ':') return false;
    int high = hex_digit_value(text[at]);
    int low = hex_digit_value(text[at + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  settings.agent_cert_sha256 = digest;
  return true;
}

[[nodiscard]] bool set_account(AgentSettings& settings, const Value& value) {
  if (value.text == nullptr || *value.text != "service") return false;
  settings.agent_account = AgentAccount::Service;
  return true;
}

template <bool AgentSettings::*field>
bool set_flag(AgentSettings& settings, const Value& value) {
  if (!value.boolean) return false;
  settings.*field = *value.boolean;
  return true;
}

// The members the file may hold, in the order the messages list them.
struct Member {
  std::string_view name;
  std::string_view must_be;
  bool (*set)(AgentSettings&, const Value&);
};

constexpr Member kMembers[] = {
    {"scheme", "must be \"https\" or \"http\"", set_scheme},
    {"host", "must be a string", set_text<&AgentSettings::host>},
    {"port", "must be an integer from 1 to 65535", set_port},
    {"info_path", "must be a string", set_text<&AgentSettings::info_path>},
    {"close_path", "must be a string", set_text<&AgentSettings::close_path>},
    {"close_user", "must be a string", set_text<&AgentSettings::close_user>},
    {"close_password", "must be a string", set_text<&AgentSettings::close_password>},
    {"agent_cert_sha256", "must be 64 hexadecimal digits, in pairs separated by colons or not", set_cert_digest},
    {"agent_account", "must be \"service\"", set_account},
    {"log_every_run", "must be true or false", set_flag<&AgentSettings::log_every_run>},
};

std::string known_members() {
  std::string list;
  for (const Member& member : kMembers) list += (list.empty() ? "" : ", ") + std::string(member.name);
  return list;
}

// "line L, column C: " for a byte offset. Lines are counted at line feeds;
// columns in characters (UTF-8 sequences), both from 1.
std::string where(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the byte at `at` of a text read well up to there stands inside a
// string.
bool inside_string(std::string_view text, size_t at) {
  bool inside = false;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (inside && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      inside = !inside;
    }
  }
  return inside;
}

// The end of the well-formed UTF-8 sequence at `i`, or the place of the
// byte where it breaks (`broken`).
size_t utf8_end(std::string_view text, size_t i, bool& broken) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return i + 1;
  const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  broken = true;
  if (length == 0) return i;
  for (size_t k = 1; k < length; ++k) {
    if (i + k == text.size()) return text.size();
    const auto next = static_cast<unsigned char>(text[i + k]);
    const unsigned char low = k > 1 ? 0x80 : c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = k > 1 ? 0xBF : c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (next < low || next > high) return i + k;
  }
  broken = false;
  return i + length;
}

// The string token at `at`: the place of its closing quote, or of the byte
// where it breaks; the text's size where it runs out.
size_t string_token_last(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i;
    if (c < 0x20) return i;
    if (c != '\\') {
      bool broken = false;
      i = utf8_end(text, i, broken);
      if (broken) return i;
      continue;
    }
    if (++i == text.size()) break;
    if (text[i] != 'u') {
      if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) return i;
      ++i;
      continue;
    }
    for (int escape = 0; escape < 2; ++escape) {
      unsigned value = 0;
      for (int k = 0; k < 4; ++k) {
        if (++i == text.size()) return text.size();
        const int digit = hex_digit_value(text[i]);
        if (digit < 0) return i;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      if (escape == 1) {
        if (value < 0xDC00 || value > 0xDFFF) return i;
        break;
      }
      if (value >= 0xDC00 && value <= 0xDFFF) return i;
      if (value < 0xD800 || value > 0xDBFF) break;
      // A leading surrogate: the escape of a trailing one follows.
      for (const char expected : {'\\', 'u'}) {
        if (++i == text.size()) return text.size();
        if (text[i] != expected) return i;
      }
    }
    ++i;
  }
  return text.size();
}

// The number token at `at`: the place of its last character, or of the byte
// where it breaks; the text's size where it runs out.
size_t number_token_last(std::string_view text, size_t at) {
  size_t i = at + (text[at] == '-' ? 1 : 0);
  const auto digits = [&]() {
    if (i == text.size() || !is_digit(text[i])) return false;
    while (i < text.size() && is_digit(text[i])) ++i;
    return true;
  };
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return i;
  }
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (!digits()) return i;
  }
  return i - 1;
}

// Where a misplaced token that starts at `at` is reported: the file's readers
// have always named its last character (or the byte where it breaks), since a
// reader knows a token is out of place only once it has read it. The text's
// size where it runs out.
size_t token_place(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == '"') return string_token_last(text, at);
  if (c == '-' || is_digit(c)) return number_token_last(text, at);
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (c != literal[0]) continue;
    for (size_t k = 1; k < literal.size(); ++k) {
      if (at + k == text.size()) return text.size();
      if (text[at + k] != literal[k]) return at + k;
    }
    return at + literal.size() - 1;
  }
  // The first bytes of a byte-order mark and no more.
  if (at == 0 && c == '\xEF') return text.size() > 1 && text[1] == '\xBB' ? 2 : 1;
  return at;
}

// Takes the reader's events for one flat object of known members. Stops at the
// first problem in the order of the text. No problem text quotes the file: the
// password may stand anywhere in it, even where a name or a value belongs.
class SettingsReader final : public JsonEvents {
 public:
  SettingsReader(std::string_view text, const size_t& taken) : text_(text), taken_(taken) {}

  bool null() override { return value({}); }
  bool boolean(bool v) override { return value({nullptr, std::nullopt, v}); }
  bool number(const JsonNumber& v) override {
    if (const auto* negative = std::get_if<int64_t>(&v)) return value({nullptr, *negative, std::nullopt});
    const auto* positive = std::get_if<uint64_t>(&v);
    if (positive == nullptr || *positive > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return value({});
    }
    return value({nullptr, static_cast<int64_t>(*positive), std::nullopt});
  }
  bool string_part(std::string_view piece) override {
    pieces_.append(piece);
    return true;
  }
  bool string(std::string_view last_piece) override {
    pieces_.append(last_piece);
    const std::string text = std::move(pieces_);
    pieces_.clear();
    return value({&text, std::nullopt, std::nullopt});
  }
  bool begin_array() override { return value({}); }
  // Never reached: an array is refused at its start.
  bool end_array() override { return true; }

  bool begin_object() override {
    if (state_ != State::Start) return value({});
    state_ = State::Members;
    last_event_end_ = taken_;
    return true;
  }

  // A nested object is refused at its start, so this ends the file's object.
  bool end_object() override {
    state_ = State::Done;
    last_event_end_ = taken_;
    return true;
  }

  bool key_part(std::string_view piece) override {
    pieces_.append(piece);
    return true;
  }

  bool key(std::string_view last_piece) override {
    pieces_.append(last_piece);
    const std::string name = std::move(pieces_);
    pieces_.clear();
    // The name's opening quote is the first quote after the previous event:
    // only white space and a comma come between.
    const size_t at = text_.find('"', last_event_end_);
    const Member* found = nullptr;
    for (const Member& member : kMembers) {
      if (member.name == name) found = &member;
    }
    if (found == nullptr) return stop(where(text_, at) + "unknown member (known: " + known_members() + ")");
    const size_t index = static_cast<size_t>(found - kMembers);
    if (seen_[index]) return stop(where(text_, at) + "member " + quote_text(found->name) + " is given twice");
    seen_[index] = true;
    member_ = found;
    member_at_ = at;
    return true;
  }

  // The message for a read that failed: the events' own, or where the reader
  // stopped. Nothing after the object but white space, and no NUL anywhere.
  std::string message(const JsonFault& fault) {
    if (!message_.empty()) return std::move(message_);
    if (fault.at < text_.size() && text_[fault.at] == '\0') return where(text_, fault.at) + "NUL byte";
    if (fault.after_value) return where(text_, fault.at) + "data after the JSON object";
    const size_t at = fault.ran_out || inside_string(text_, fault.at) ? fault.at : token_place(text_, fault.at);
    if (at >= text_.size()) return where(text_, text_.size()) + "not valid JSON (the text ends early)";
    if (text_[at] == '\0') return where(text_, at) + "NUL byte";
    return where(text_, at) + "not valid JSON";
  }

  AgentSettings& settings() { return settings_; }

 private:
  enum class State { Start, Members, Done };

  bool value(const Value& v) {
    if (state_ == State::Start) return stop("the file must hold one JSON object");
    if (!member_->set(settings_, v)) {
      return stop(where(text_, member_at_) + "member " + quote_text(member_->name) + " " +
                  std::string(member_->must_be));
    }
    last_event_end_ = taken_;
    return true;
  }

  bool stop(std::string message) {
    message_ = std::move(message);
    return false;
  }

  std::string_view text_;
  const size_t& taken_;
  State state_ = State::Start;
  size_t last_event_end_ = 0;
  const Member* member_ = nullptr;
  size_t member_at_ = 0;
  std::array<bool, std::size(kMembers)> seen_{};
  AgentSettings settings_;
  std::string message_;
  std::string pieces_;  // the pieces of a string or name so far
};

}  // namespace

Result<AgentSettings, std::string> parse_agent_settings(std::string_view text) {
  // Editors add a byte-order mark unasked: say what to do about it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(where(text, 0) + "byte-order mark; save the file as UTF-8 without one");
  }
  // Handed over byte by byte, so that each event knows its place: the file is
  // small (kMaxSettingsFileSize).
  size_t taken = 0;
  SettingsReader reader(text, taken);
  if (std::optional<JsonFault> fault = read_json(text, reader, &taken)) return fail(reader.message(*fault));
  return std::move(reader.settings());
}

Result<AgentSettings, std::string> load_agent_settings(const OsString& program_dir) {
  const OsString path = join_path(program_dir, kSettingsFileName);
  const std::string prefix = "agent settings file " + quote_os(path) + ": ";
  Result<std::optional<std::string>, IoError> text = read_settings_file(path, kMaxSettingsFileSize);
  if (!text) {
    const IoError& error = text.error();
    // The reader's own refusals say what is wrong with the file; a system
    // error says why it could not be read.
    if (error.kind() == ErrorKind::InvalidData && !error.os_code()) return fail(prefix + error.display());
    return fail(prefix + "cannot be read: " + error.display());
  }
  if (!text.value()) return AgentSettings{};
  Result<AgentSettings, std::string> settings = parse_agent_settings(*text.value());
  if (!settings) return fail(prefix + settings.error());
  return std::move(settings.value());
}

}  // namespace qv
