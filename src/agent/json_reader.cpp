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

#include "base/text_util.h"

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

bool digit(char c) { return c >= '0' && c <= '9'; }

// The end of the digits from `i` on.
std::size_t digits_end(std::string_view text, std::size_t i) {
  while (i < text.size() && digit(text[i])) ++i;
  return i;
}

// Rewrites, outside strings, each number whose exponent has ten significant
// digits or more (more than the parser counts) to the same mantissa with the
// exponent 999999999 and spaces where the rest of its digits stood: such a
// number is zero, or beyond a double's range, by its exponent's sign either way
// (for a mantissa shorter than some hundred million digits), so the verdict
// and every offset stay.
void tame_exponents(std::string& text) {
  bool inside = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inside) {
      if (c == '\\') ++i;
      inside = c != '"';
      continue;
    }
    if (c == '"') inside = true;
    if (c != '-' && !digit(c)) continue;
    std::size_t end = digits_end(text, i + (c == '-' ? 1 : 0));
    if (end < text.size() && text[end] == '.') end = digits_end(text, end + 1);
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
      std::size_t first = end + 1;
      if (first < text.size() && (text[first] == '-' || text[first] == '+')) ++first;
      end = digits_end(text, first);
      const std::size_t significant = std::min(text.find_first_not_of('0', first), end);
      if (end - significant >= 10)
        text.replace(first, end - first, std::string("999999999").append(end - first - 9, ' '));
    }
    i = end - 1;
  }
}

// Hands the library's events on, and converts numbers by their text.
class Adapter {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // `skip`: the events a read before this one already gave.
  Adapter(JsonEvents& events, const char* text, std::size_t skip) : events_(events), text_(text), skip_(skip) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return given() || go(events_.begin_object(), ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return given() || go(events_.end_object(), ec); }
  bool on_array_begin(json::error_code& ec) { return given() || go(events_.begin_array(), ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return given() || go(events_.end_array(), ec); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code& ec) {
    return given() || go(events_.key_part(view(s)), ec);
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    return given() || go(events_.key(view(s)), ec);
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    return given() || go(events_.string_part(view(s)), ec);
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    return given() || go(events_.string(view(s)), ec);
  }
  // Only a text handed over in pieces splits a number; its pieces are short,
  // and each is a piece of the text.
  bool on_number_part(json::string_view s, json::error_code&) {
    if (number_text_.empty() && !s.empty()) number_at_ = static_cast<std::size_t>(s.data() - text_);
    number_text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, json::error_code& ec) { return given() || go(events_.boolean(b), ec); }
  bool on_null(json::error_code& ec) { return given() || go(events_.null(), ec); }
  // Comments are refused by the options, so these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool stopped() const { return stopped_; }
  // A number beyond a double's range, and where it starts.
  bool overflow() const { return overflow_; }
  std::size_t overflow_at() const { return overflow_at_; }
  // The events handed on so far, those of the read before this one among them.
  std::size_t events() const { return events_given_; }

 private:
  static std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

  // Whether the event is one the read before this one gave, and so is not
  // given again.
  bool given() {
    ++events_given_;
    if (skip_ == 0) return false;
    --skip_;
    return true;
  }

  bool go(bool ok, json::error_code& ec) {
    if (ok) return true;
    stopped_ = true;
    ec = json::error::exception;
    return false;
  }

  bool number(json::string_view last, json::error_code& ec) {
    std::string_view text = view(last);
    if (number_text_.empty()) {
      number_at_ = static_cast<std::size_t>(last.data() - text_);
    } else {
      number_text_.append(text);
      text = number_text_;
    }
    if (given()) {
      number_text_.clear();
      return true;
    }
    std::optional<JsonNumber> value = to_number(text);
    number_text_.clear();
    if (!value) {
      overflow_ = true;
      overflow_at_ = number_at_;
      ec = json::error::exception;
      return false;
    }
    return go(events_.number(*value), ec);
  }

  JsonEvents& events_;
  const char* text_;
  std::size_t skip_;
  std::size_t events_given_ = 0;
  std::string number_text_;
  std::size_t number_at_ = 0;  // where the number being read starts
  bool stopped_ = false;
  bool overflow_ = false;
  std::size_t overflow_at_ = 0;
};

// The escape `\uXXXX` at `i`, or -1 where its four hex digits are not all there.
int u_escape(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int v = hex_digit_value(text[k]);
    if (v < 0) return -1;
    value = value * 16 + v;
  }
  return value;
}

bool leading_surrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool trailing_surrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// What stands at the byte `at` of a text read well up to there: inside a
// string or not, right after a backslash; or, as the fault there, an escape
// without its 4 hex digits, an escaped leading surrogate that no escaped
// trailing one follows, or an escaped trailing one that no leading one
// precedes. The library reports these faults a few bytes apart, and by codes
// that differ with the way it was handed the text, so the text tells.
struct StringPlace {
  bool inside = false;
  bool escaped = false;
  bool bad_hex = false;
  bool lead_alone = false;
  bool trail_alone = false;
};

StringPlace string_place(std::string_view text, std::size_t at) {
  StringPlace place;
  bool lead = false;  // an escaped leading surrogate came last
  for (std::size_t i = 0; i < text.size() && i <= at; ++i) {
    if (!place.inside) {
      if (i < at) place.inside = text[i] == '"';
      continue;
    }
    const bool backslash = text[i] == '\\';
    const bool u_form = backslash && i + 1 < text.size() && text[i + 1] == 'u';
    const int u = u_form ? u_escape(text, i) : -1;
    if (u_form && u < 0) {
      place.bad_hex = true;
      return place;
    }
    if (lead && !trailing_surrogate(u)) {
      place.lead_alone = true;
      return place;
    }
    if (!lead && trailing_surrogate(u)) {
      place.trail_alone = true;
      return place;
    }
    if (i == at) return place;
    if (!backslash) {
      place.inside = text[i] != '"';
      continue;
    }
    if (i + 1 == at) {
      place.escaped = true;
      return place;
    }
    lead = leading_surrogate(u);
    i += u_form ? 5 : 1;
  }
  return place;
}

// Whether the bytes just before `at` are a number that lacks its next digit:
// the last of them is one of "-+.eE", and they follow no letter (as the 'e'
// of true does).
bool number_lacks_digit(std::string_view text, std::size_t at) {
  if (at == 0 || std::string_view("-+.eE").find(text[at - 1]) == std::string_view::npos) return false;
  std::size_t start = at;
  while (start > 0 && std::string_view("0123456789-+.eE").find(text[start - 1]) != std::string_view::npos) --start;
  return start < at && (text[start] == '-' || digit(text[start]));
}

// Why the library stopped at `at`, in our own words.
std::string fault_text(std::string_view text, std::size_t at, const json::error_code& ec) {
  const StringPlace place = string_place(text, at);
  const auto c = static_cast<unsigned char>(at < text.size() ? text[at] : '\0');
  if (ec == json::error::incomplete) {
    return place.inside ? "invalid string: missing closing quote" : "the text ends before its value does";
  }
  if (ec == json::error::exponent_overflow) return "invalid number: exponent beyond 2147483647";
  if (ec == json::error::too_deep)
    return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects";
  const bool surrogate = ec == json::error::illegal_trailing_surrogate ||
                         ec == json::error::illegal_leading_surrogate || ec == json::error::expected_utf16_escape;
  if (ec != json::error::syntax && ec != json::error::expected_hex_digit && !surrogate) return ec.message();
  if (place.inside) {
    if (place.bad_hex) return "invalid string: '\\u' must be followed by 4 hex digits";
    if (place.trail_alone) return "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
    if (place.lead_alone) return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  }
  if (ec == json::error::expected_hex_digit) return "invalid string: '\\u' must be followed by 4 hex digits";
  if (surrogate) return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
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
  if (number_lacks_digit(text, at)) {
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

std::string JsonFault::detail() const { return "at byte " + std::to_string(at) + ": " + what; }

namespace {

// One read of `parsed`, whose faults are told by `text`: the two differ only
// in exponents that tame_exponents rewrote.
struct Read {
  std::optional<JsonFault> fault;
  bool exponent_overflow = false;  // the parser's exponent counter overflowed
  std::size_t events = 0;          // the events handed on
};

Read read_once(std::string_view text, std::string_view parsed, JsonEvents& events, std::size_t* taken,
               std::size_t skip) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::basic_parser<Adapter> parser(options, events, parsed.data(), skip);
  json::error_code ec;
  std::size_t at = 0;
  if (taken == nullptr) {
    at = parser.write_some(false, parsed.data(), parsed.size(), ec);
  } else {
    for (; at < parsed.size(); ++at) {
      *taken = at + 1;
      const std::size_t used = parser.write_some(true, parsed.data() + at, 1, ec);
      if (ec || used == 0) break;  // at the byte just handed over
    }
    if (!ec && at == parsed.size()) parser.write_some(false, "", 0, ec);
  }
  const Adapter& adapter = parser.handler();
  Read read;
  read.events = adapter.events();
  if (!ec) {
    // A complete value and white space are all the text may hold: the parser
    // stops before anything else and leaves it to us.
    if (at < text.size()) read.fault = JsonFault{at, "data after the JSON value", false, true};
    return read;
  }
  if (adapter.overflow()) {
    read.fault = JsonFault{adapter.overflow_at(), "number beyond a double's range"};
    return read;
  }
  if (adapter.stopped()) {
    read.fault = JsonFault{at, "stopped"};
    return read;
  }
  read.exponent_overflow = ec == json::error::exponent_overflow;
  JsonFault fault{at, fault_text(text, at, ec)};
  fault.ran_out = ec == json::error::incomplete || at >= text.size();
  if (fault.ran_out) fault.at = text.size();
  read.fault = std::move(fault);
  return read;
}

}  // namespace

std::optional<JsonFault> read_json(std::string_view text, JsonEvents& events, std::size_t* taken) {
  // The library would take a byte-order mark for a bad token; say what it is.
  if (text.starts_with("\xEF\xBB\xBF")) return JsonFault{0, "byte-order mark before the JSON text"};
  if (text.empty()) text = std::string_view("", 0);  // a place to point at
  Read read = read_once(text, text, events, taken, 0);
  if (!read.exponent_overflow) return std::move(read.fault);
  // Rare: a copy whose exponents the parser can count, read again from the
  // start, the events given so far not given twice.
  std::string tamed(text);
  tame_exponents(tamed);
  return read_once(text, tamed, events, taken, read.events).fault;
}

}  // namespace qv
