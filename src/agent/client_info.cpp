/*
 * Turns a parsed info document into a ClientInfo, or into a DecodingError naming what was found
 * and what was expected. The kind of the record selects the object or the array form, and both
 * hand their values to the same path and args decoders, which move the strings out of the
 * document. Decoding stops at the first failure, so the order of the checks decides which of
 * several problems is reported.
 */
#include "agent/client_info.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "notify/quote.h"

namespace qv {

namespace {

// Shortest decimal that reads back as the same double, written out in full:
// no exponent, and no fraction when the value is whole.
std::string plain_decimal(double v) {
  // The longest scientific form has 24 characters: sign, 17 digits, point, "e", exponent sign and
  // three exponent digits.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, end - buf);
  // No document holds these (the reader refuses overflow); keep the library's word.
  if (ec != std::errc() || !std::isfinite(v)) return std::string(text);

  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // text is now d[.ddd]e<sign><digits>
  const std::size_t e = text.find('e');
  // Collects the digits without the point: 1.25e+01 has its "e" at index 4, so "1" is joined by
  // the two characters from index 2, giving "125". With "e" at index 1 there is no point to skip.
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));
  std::string_view exponent = text.substr(e + 1);
  const bool negative = exponent.front() == '-';
  // The sign has to go first, since from_chars does not accept a leading plus.
  exponent.remove_prefix(1);
  int magnitude = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), magnitude);

  // Digits before the decimal point.
  const int whole = 1 + (negative ? -magnitude : magnitude);
  const int count = static_cast<int>(digits.size());
  // For 2.5e-03 whole is 1 - 3 = -2, so two zeros follow the point: 0.0025.
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (whole >= count) {
    // For 1.5e+03 whole is 4 and count 2, so two zeros are added: 1500. Zero comes as 0e+00 and
    // stays "0".
    out += digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
  } else {
    // For 1.25e+01 whole is 2 and count 3, so the point falls inside the digits: 12.5.
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out += '.';
    out.append(digits, static_cast<std::size_t>(whole));
  }
  return out;
}

// How a wrong-kind message names the value it found. Only a string can be
// long (a number's text is at most a few hundred digits), and only a string
// is cut.
struct FoundPhrase {
  std::string operator()(std::nullptr_t) const { return "null"; }
  std::string operator()(bool v) const { return v ? "boolean `true`" : "boolean `false`"; }
  std::string operator()(uint64_t v) const { return "integer `" + std::to_string(v) + "`"; }
  std::string operator()(int64_t v) const { return "integer `" + std::to_string(v) + "`"; }
  // A whole double prints without a fraction, so only the words "floating point" tell 1000.0 from
  // the integer 1000.
  std::string operator()(double v) const { return "floating point `" + plain_decimal(v) + "`"; }
  std::string operator()(const std::string& v) const { return "string " + quote_text_cut(v, kMaxQuotedValueChars); }
  std::string operator()(const JsonSequence&) const { return "sequence"; }
  std::string operator()(const JsonMap&) const { return "map"; }
};

// A path of 7 gives "invalid type: integer `7`, expected a string".
DecodingError invalid_type(const JsonScalar& found, std::string_view expected) {
  return {"invalid type: " + std::visit(FoundPhrase{}, found) + ", expected " + std::string(expected)};
}

DecodingError invalid_length(std::size_t n, std::string_view expected) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}

constexpr std::string_view kRecord = "struct ClientInfo";

// Takes the value by non-const reference to move the string out; a value of another kind is left
// intact for the message.
Result<std::string, DecodingError> decode_path(JsonScalar& v) {
  if (auto* text = std::get_if<std::string>(&v)) return std::move(*text);
  return fail(invalid_type(v, "a string"));
}

using Args = std::optional<TextList>;

Result<Args, DecodingError> decode_args(JsonArgs& v) {
  // Null args end up the same as args left out of an object: no list. An empty sequence is
  // different and gives a list that is present.
  if (std::holds_alternative<std::nullptr_t>(v.value)) return Args();
  if (!std::holds_alternative<JsonSequence>(v.value)) return fail(invalid_type(v.value, "a sequence"));
  // One stray element refuses the whole sequence; the strings beside it are not returned.
  if (v.stray) return fail(invalid_type(*v.stray, "a string"));
  return Args(std::move(v.strings));
}

Result<ClientInfo, DecodingError> decode_object(InfoDocument& document) {
  // Members are examined in the byte order of their names: args before path.
  Args args;
  // Wrong args are reported even if path is missing too, because they are decoded before path is
  // looked for.
  if (document.args) {
    Result<Args, DecodingError> decoded = decode_args(*document.args);
    if (!decoded) return propagate(decoded);
    args = std::move(decoded).value();
  }
  if (!document.path) return fail(DecodingError{"missing field `path`"});
  Result<std::string, DecodingError> path = decode_path(*document.path);
  if (!path) return propagate(path);
  return ClientInfo{std::move(path).value(), std::move(args)};
}

// The elements are path, then args, checked in that order between the length tests: [7] fails on
// the kind of 7, not on its length of 1.
Result<ClientInfo, DecodingError> decode_array(InfoDocument& document) {
  constexpr std::string_view kTwo = "struct ClientInfo with 2 elements";
  if (document.elements == 0) return fail(invalid_length(0, kTwo));
  Result<std::string, DecodingError> path = decode_path(*document.first);
  if (!path) return propagate(path);
  // Must come before second is dereferenced, as the test for 0 elements must come before first is.
  if (document.elements == 1) return fail(invalid_length(1, kTwo));
  Result<Args, DecodingError> args = decode_args(*document.second);
  if (!args) return propagate(args);
  // Tested last, so a wrong kind in the first two elements wins over the excess. Three good
  // elements give "invalid length 3, expected fewer elements in array".
  if (document.elements > 2) return fail(invalid_length(document.elements, "fewer elements in array"));
  return ClientInfo{std::move(path).value(), std::move(args).value()};
}

}  // namespace

std::string DecodingError::display() const { return message; }

// The errors built above set only the message, so line and column print with their default values.
std::string DecodingError::debug() const {
  return "Error(" + quote_text(message) + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) +
         ")";
}

Result<ClientInfo, DecodingError> decode_client_info(InfoDocument document) {
  if (std::holds_alternative<JsonMap>(document.record)) return decode_object(document);
  if (std::holds_alternative<JsonSequence>(document.record)) return decode_array(document);
  return fail(invalid_type(document.record, kRecord));
}

}  // namespace qv
