#include "agent/json_reader.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
// The few compiled parts of the library that its parser uses (its stack, its
// memory resources, its error texts), in this unit only: the whole of
// the library would double the program.
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>

namespace qv {

namespace {

namespace json = boost::json;

// Whether the number `text` (valid JSON) lies beyond a double's range rather
// than below it: the decimal exponent of its first significant digit is
// positive. Only asked when the conversion found it out of range.
bool beyond_double(std::string_view text) {
  const std::size_t e = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // Saturated far beyond a double's range either way.
  constexpr int64_t kFar = int64_t{1} << 40;
  int64_t magnitude = first < point ? static_cast<int64_t>(point - first) - 1 : -static_cast<int64_t>(first - point);
  if (e < text.size()) {
    std::size_t i = e + 1;
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    int64_t exponent = 0;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kFar);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// The number `text` (valid JSON) by the decoding classes, or nothing when it
// lies beyond a double's range. The standard conversion rounds exactly, so
// both platforms hold the same double whatever their C library does.
std::optional<JsonNumber> to_number(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
    if (text.front() == '-') {
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) return JsonNumber{value};
    } else {
      uint64_t value = 0;
      const auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) return JsonNumber{value};
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && end == last) return JsonNumber{value};
  if (beyond_double(text)) return std::nullopt;
  return JsonNumber{text.front() == '-' ? -0.0 : 0.0};
}

// Hands the library's events on, and converts numbers by their text.
class Adapter {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Adapter(JsonEvents& events, const char* text) : events_(events), text_(text) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return go(events_.begin_object(), ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return go(events_.end_object(), ec); }
  bool on_array_begin(json::error_code& ec) { return go(events_.begin_array(), ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return go(events_.end_array(), ec); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code& ec) { return go(events_.key_part(view(s)), ec); }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) { return go(events_.key(view(s)), ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    return go(events_.string_part(view(s)), ec);
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) { return go(events_.string(view(s)), ec); }
  // Only a text handed over in pieces splits a number; its pieces are short.
  bool on_number_part(json::string_view s, json::error_code&) {
    number_text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, json::error_code& ec) { return go(events_.boolean(b), ec); }
  bool on_null(json::error_code& ec) { return go(events_.null(), ec); }
  // Comments are refused by the options, so these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool stopped() const { return stopped_; }
  // A number beyond a double's range: where it starts, when known.
  const std::optional<std::size_t>& overflow_at() const { return overflow_at_; }
  bool overflow() const { return overflow_; }

 private:
  static std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

  bool go(bool ok, json::error_code& ec) {
    if (ok) return true;
    stopped_ = true;
    ec = json::error::exception;
    return false;
  }

  bool number(json::string_view last, json::error_code& ec) {
    std::string_view text = view(last);
    const bool pieces = !number_text_.empty();
    if (pieces) {
      number_text_.append(text);
      text = number_text_;
    }
    std::optional<JsonNumber> value = to_number(text);
    number_text_.clear();
    if (!value) {
      overflow_ = true;
      if (!pieces) overflow_at_ = static_cast<std::size_t>(last.data() - text_);
      ec = json::error::exception;
      return false;
    }
    return go(events_.number(*value), ec);
  }

  JsonEvents& events_;
  const char* text_;
  std::string number_text_;
  bool stopped_ = false;
  bool overflow_ = false;
  std::optional<std::size_t> overflow_at_;
};

// Whether the byte at `at` of a text read well up to there stands inside a
// string, and whether a backslash comes right before it there.
struct StringPlace {
  bool inside = false;
  bool escaped = false;
};

StringPlace string_place(std::string_view text, std::size_t at) {
  StringPlace place;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    place.escaped = false;
    if (!place.inside) {
      place.inside = text[i] == '"';
    } else if (text[i] == '\\') {
      if (++i == at) place.escaped = true;
    } else if (text[i] == '"') {
      place.inside = false;
    }
  }
  return place;
}

// Why the library stopped at `at`, in our own words.
std::string reason(std::string_view text, std::size_t at, const json::error_code& ec) {
  const StringPlace place = string_place(text, at);
  const auto c = static_cast<unsigned char>(at < text.size() ? text[at] : '\0');
  if (ec == json::error::incomplete) {
    return place.inside ? "invalid string: missing closing quote" : "the text ends before its value does";
  }
  if (ec == json::error::expected_hex_digit) return "invalid string: '\\u' must be followed by 4 hex digits";
  if (ec == json::error::illegal_trailing_surrogate) {
    return "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  }
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::expected_utf16_escape) {
    return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  }
  if (ec == json::error::exponent_overflow) return "invalid number: exponent beyond 2147483647";
  if (ec == json::error::too_deep)
    return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects";
  if (ec != json::error::syntax) return ec.message();
  char buffer[80];
  if (place.inside) {
    if (c < 0x20) {
      std::snprintf(buffer, sizeof buffer, "invalid string: control character U+%04X must be escaped", c);
      return buffer;
    }
    if (place.escaped) return "invalid string: forbidden character after backslash";
    if (c >= 0x80) return "invalid string: ill-formed UTF-8";
    return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  }
  // A number cannot end in these: the byte after one is what it lacked.
  if (at > 0 && std::string_view("-+.eE").find(text[at - 1]) != std::string_view::npos) {
    return "invalid number: a digit must follow '" + std::string(1, text[at - 1]) + "'";
  }
  if (c == 't' || c == 'f' || c == 'n') return "invalid literal: true, false or null expected";
  // One printable ASCII byte is safe to name; anything else by its value.
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "unexpected character '%c'", c);
  } else {
    std::snprintf(buffer, sizeof buffer, "unexpected byte 0x%02X", c);
  }
  return buffer;
}

}  // namespace

std::string JsonFault::detail() const { return "at byte " + std::to_string(at) + ": " + reason; }

std::optional<JsonFault> read_json(std::string_view text, JsonEvents& events, std::size_t* taken) {
  // The library would take a byte-order mark for a bad token; say what it is.
  if (text.starts_with("\xEF\xBB\xBF")) return JsonFault{0, "byte-order mark before the JSON text"};
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  if (text.empty()) text = std::string_view("", 0);  // a place to point at
  json::basic_parser<Adapter> parser(options, events, text.data());
  json::error_code ec;
  std::size_t at = 0;
  if (taken == nullptr) {
    at = parser.write_some(false, text.data(), text.size(), ec);
  } else {
    for (; at < text.size(); ++at) {
      *taken = at + 1;
      const std::size_t used = parser.write_some(true, text.data() + at, 1, ec);
      if (ec || used == 0) break;  // at the byte just handed over
    }
    if (!ec && at == text.size()) parser.write_some(false, "", 0, ec);
  }
  if (!ec) {
    // A complete value and white space are all the text may hold: the parser
    // stops before anything else and leaves it to us.
    if (at < text.size()) return JsonFault{at, "data after the JSON value", false, true};
    return std::nullopt;
  }
  const Adapter& adapter = parser.handler();
  if (adapter.overflow()) return JsonFault{adapter.overflow_at().value_or(at), "number beyond a double's range"};
  if (adapter.stopped()) return JsonFault{at, "stopped"};
  JsonFault fault{at, reason(text, at, ec)};
  fault.ran_out = ec == json::error::incomplete || at >= text.size();
  if (fault.ran_out) fault.at = text.size();
  return fault;
}

}  // namespace qv
