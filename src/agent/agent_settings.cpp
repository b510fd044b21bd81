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

  // The problem for a read that failed: the events' own, or where the reader
  // stopped. Nothing after the object but white space, and no NUL anywhere.
  std::string problem(const JsonFault& fault) {
    if (!problem_.empty()) return std::move(problem_);
    if (fault.at < text_.size() && text_[fault.at] == '\0') return where(text_, fault.at) + "NUL byte";
    if (fault.after_value) return where(text_, fault.at) + "data after the JSON object";
    if (fault.ran_out) return where(text_, fault.at) + "not valid JSON (the text ends early)";
    return where(text_, fault.at) + "not valid JSON";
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

  bool stop(std::string problem) {
    problem_ = std::move(problem);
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
  std::string problem_;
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
  if (std::optional<JsonFault> fault = read_json(text, reader, &taken)) return fail(reader.problem(*fault));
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
