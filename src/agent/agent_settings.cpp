#include "agent/agent_settings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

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

// Hands the text to the JSON reader byte by byte and counts the bytes taken,
// so that each event of the reader knows where in the text it stands.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  size_t* taken_;
};

// Takes the reader's events for one flat object of known members. Stops at the
// first problem in the order of the text. No problem text quotes the file: the
// password may stand anywhere in it, even where a name or a value belongs.
class SettingsReader {
 public:
  using json = nlohmann::json;

  SettingsReader(std::string_view text, const size_t& taken) : text_(text), taken_(taken) {}

  bool null() { return value({}); }
  bool boolean(bool v) { return value({nullptr, std::nullopt, v}); }
  bool number_integer(json::number_integer_t v) { return value({nullptr, int64_t{v}, std::nullopt}); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value({});
    return value({nullptr, static_cast<int64_t>(v), std::nullopt});
  }
  bool number_float(json::number_float_t, const std::string&) { return value({}); }
  bool string(std::string& v) { return value({&v, std::nullopt, std::nullopt}); }
  bool binary(json::binary_t&) { return value({}); }
  bool start_array(std::size_t) { return value({}); }
  // Never reached: an array is refused at its start.
  bool end_array() { return true; }

  bool start_object(std::size_t) {
    if (state_ != State::Start) return value({});
    state_ = State::Members;
    last_event_end_ = taken_;
    return true;
  }

  // A nested object is refused at its start, so this ends the file's object.
  bool end_object() {
    state_ = State::Done;
    last_event_end_ = taken_;
    return true;
  }

  bool key(std::string& name) {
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

  bool parse_error(std::size_t position, const std::string&, const json::exception&) {
    if (state_ == State::Done) {
      // The reader names the trailing token's end; the data begins after the
      // white space that follows the object.
      const size_t at = text_.find_first_not_of(" \t\r\n", last_event_end_);
      return stop(where(text_, at) + "data after the JSON object");
    }
    // The reader counts the byte it stopped at.
    const size_t at = position > 0 ? position - 1 : 0;
    ran_out_ = at >= text_.size();
    if (ran_out_) return stop(where(text_, at) + "not valid JSON (the text ends early)");
    return stop(where(text_, at) + "not valid JSON");
  }

  AgentSettings& settings() { return settings_; }
  // Whether the read failed only because the text ended.
  bool ran_out() const { return ran_out_; }
  std::string take_problem() { return std::move(problem_); }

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
  bool ran_out_ = false;
};

}  // namespace

Result<AgentSettings, std::string> parse_agent_settings(std::string_view text) {
  // The reader would skip a byte-order mark silently; here it is no white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(where(text, 0) + "byte-order mark; save the file as UTF-8 without one");
  }
  // The reader takes a NUL byte for the end of its input, so it reads only the
  // text before the first one; a problem before it still comes first.
  const size_t nul = std::min(text.find('\0'), text.size());
  const std::string_view before_nul = text.substr(0, nul);
  size_t taken = 0;
  SettingsReader reader(before_nul, taken);
  const bool ok = nlohmann::json::sax_parse(CountingIterator(before_nul.data(), &taken),
                                            CountingIterator(before_nul.data() + before_nul.size(), &taken), &reader,
                                            nlohmann::json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
  // Reading ended well, or ran out, at the NUL byte: the NUL is the problem.
  if (nul < text.size() && (ok || reader.ran_out())) return fail(where(text, nul) + "NUL byte");
  if (!ok) return fail(reader.take_problem());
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
