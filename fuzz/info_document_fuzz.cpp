// Feeds arbitrary bodies to the info document reader and the record decoder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/client_info.h"

using namespace qv;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Decodes each character by hand: the lead byte gives the length and top bits, and each
// continuation byte adds six more. An empty string passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // 0xC0 and 0xC1 are left out of this range because they could only start overlong forms of
      // ASCII.
      length = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads up to s[i + length - 1]; a character cut off by
    // the end of the string is refused here.
    if (i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length, this is the least code point that needs that many bytes, so overlong
    // forms fail: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to 0xD800 and fails as a
    // surrogate.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// What the reader promises of every value it keeps: valid UTF-8, finite numbers.
void check_scalar(const JsonScalar& value) {
  // get_if yields null for any other alternative, so a value that is neither a number nor a string
  // passes unchecked.
  if (const auto* number = std::get_if<double>(&value)) require(std::isfinite(*number));
  if (const auto* text = std::get_if<std::string>(&value)) require(valid_utf8(*text));
}

void check_args(const JsonArgs& args) {
  check_scalar(args.value);
  if (args.stray) check_scalar(*args.stray);
  // Only an array holds strings, and a stray element is never one.
  require(args.strings.empty() || std::holds_alternative<JsonSequence>(args.value));
  require(!args.stray || !std::holds_alternative<std::string>(*args.stray));
  for (std::string_view text : args.strings) require(valid_utf8(text));
}

void check_document(const InfoDocument& document) {
  check_scalar(document.record);
  const bool object = std::holds_alternative<JsonMap>(document.record);
  const bool array = std::holds_alternative<JsonSequence>(document.record);
  // The object form keeps members, the array form elements, anything else neither.
  require(object || (!document.path && !document.args));
  require(array || (document.elements == 0 && !document.first && !document.second));
  // The count may exceed what is kept: with three elements, first and second are both set and the
  // third shows only in the count.
  require(document.first.has_value() == (document.elements >= 1));
  require(document.second.has_value() == (document.elements >= 2));
  if (document.path) check_scalar(*document.path);
  if (document.first) check_scalar(*document.first);
  if (document.args) check_args(*document.args);
  if (document.second) check_args(*document.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Result<InfoDocument, std::string> document = parse_info_document(body);

  // Whitespace after the text never changes whether it reads.
  require(parse_info_document(body + " \t\r\n").ok() == document.ok());

  if (!document) {
    require(!document.error().empty());
    return 0;
  }
  check_document(document.value());

  const InfoDocument copy = document.value();
  Result<ClientInfo, DecodingError> info = decode_client_info(copy);
  // A document that reads well may still be refused here, so both outcomes are accepted and each
  // is checked for its own form.
  if (info) {
    require(valid_utf8(info.value().path));
  } else {
    const DecodingError& error = info.error();
    require(!error.message.empty());
    require(error.display() == error.message);
    const std::string debug = error.debug();
    // Only the two ends are compared, with the position fixed at zero; the text between them is
    // not checked against the message.
    require(debug.starts_with("Error(\"") && debug.ends_with("\", line: 0, column: 0)"));
  }
  return 0;
}
