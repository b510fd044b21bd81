#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "agent/client_info.h"
#include "notify/quote.h"

namespace qv {

namespace {

// Shortest decimal that reads back as the same double, written out in full:
// no exponent, and no fraction when the value is whole.
std::string plain_decimal(double v) {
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
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));
  std::string_view exponent = text.substr(e + 1);
  const bool negative = exponent.front() == '-';
  exponent.remove_prefix(1);
  int magnitude = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), magnitude);

  // Digits before the decimal point.
  const int whole = 1 + (negative ? -magnitude : magnitude);
  const int count = static_cast<int>(digits.size());
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (whole >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out += '.';
    out.append(digits, static_cast<std::size_t>(whole));
  }
  return out;
}

// How a wrong-kind message names the value it found.
struct FoundPhrase {
  std::string operator()(std::nullptr_t) const { return "null"; }
  std::string operator()(bool v) const { return v ? "boolean `true`" : "boolean `false`"; }
  std::string operator()(uint64_t v) const { return "integer `" + std::to_string(v) + "`"; }
  std::string operator()(int64_t v) const { return "integer `" + std::to_string(v) + "`"; }
  std::string operator()(double v) const { return "floating point `" + plain_decimal(v) + "`"; }
  std::string operator()(const std::string& v) const { return "string " + quote_text(v); }
  std::string operator()(const JsonValue::Array&) const { return "sequence"; }
  std::string operator()(const JsonValue::Object&) const { return "map"; }
};

DecodingError invalid_type(const JsonValue& found, std::string_view expected) {
  return {"invalid type: " + std::visit(FoundPhrase{}, found.value) + ", expected " + std::string(expected)};
}

DecodingError invalid_length(std::size_t n, std::string_view expected) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}

constexpr std::string_view kRecord = "struct ClientInfo";

Result<std::string, DecodingError> decode_path(const JsonValue& v) {
  if (const auto* text = std::get_if<std::string>(&v.value)) return *text;
  return fail(invalid_type(v, "a string"));
}

using Args = std::optional<std::vector<std::string>>;

Result<Args, DecodingError> decode_args(const JsonValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v.value)) return Args();
  const auto* array = std::get_if<JsonValue::Array>(&v.value);
  if (!array) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> args;
  args.reserve(array->size());
  for (const JsonValue& element : *array) {
    const auto* text = std::get_if<std::string>(&element.value);
    if (!text) return fail(invalid_type(element, "a string"));
    args.push_back(*text);
  }
  return Args(std::move(args));
}

Result<ClientInfo, DecodingError> decode_object(const JsonValue::Object& members) {
  std::optional<std::string> path;
  Args args;
  // Map order is the byte order of the names, so args is examined before path.
  for (const auto& [name, value] : members) {
    if (name == "args") {
      Result<Args, DecodingError> decoded = decode_args(value);
      if (!decoded) return propagate(decoded);
      args = std::move(decoded).value();
    } else if (name == "path") {
      Result<std::string, DecodingError> decoded = decode_path(value);
      if (!decoded) return propagate(decoded);
      path = std::move(decoded).value();
    }
  }
  if (!path) return fail(DecodingError{"missing field `path`"});
  return ClientInfo{std::move(*path), std::move(args)};
}

Result<ClientInfo, DecodingError> decode_array(const JsonValue::Array& elements) {
  constexpr std::string_view kTwo = "struct ClientInfo with 2 elements";
  if (elements.empty()) return fail(invalid_length(0, kTwo));
  Result<std::string, DecodingError> path = decode_path(elements[0]);
  if (!path) return propagate(path);
  if (elements.size() == 1) return fail(invalid_length(1, kTwo));
  Result<Args, DecodingError> args = decode_args(elements[1]);
  if (!args) return propagate(args);
  if (elements.size() > 2) return fail(invalid_length(elements.size(), "fewer elements in array"));
  return ClientInfo{std::move(path).value(), std::move(args).value()};
}

// The named member of an object, or null for anything else.
const JsonValue& member(const JsonValue& v, const std::string& name) {
  static const JsonValue kNull{nullptr};
  const auto* object = std::get_if<JsonValue::Object>(&v.value);
  if (!object) return kNull;
  const auto found = object->find(name);
  return found == object->end() ? kNull : found->second;
}

}  // namespace

std::string DecodingError::display() const { return message; }

std::string DecodingError::debug() const {
  return "Error(" + quote_text(message) + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) +
         ")";
}

Result<ClientInfo, DecodingError> decode_client_info(const InfoDocument& document) {
  const JsonValue& record = member(member(document, "client"), "Install");
  if (const auto* object = std::get_if<JsonValue::Object>(&record.value)) return decode_object(*object);
  if (const auto* array = std::get_if<JsonValue::Array>(&record.value)) return decode_array(*array);
  return fail(invalid_type(record, kRecord));
}

}  // namespace qv
