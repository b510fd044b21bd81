// The quoted form on random bytes: between its quotes only printable ASCII,
// escapes, and characters that are printable and extend no grapheme, so that
// it shows on one line without joining its neighbours; and its escapes read
// back to exactly the bytes quoted (\xNN is a byte that was not UTF-8); the
// form without quotes holds no character that the quoted form escapes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/os_string.h"
#include "base/text_util.h"
#include "fuzz_support.h"
#include "notify/quote.h"

using namespace qv;

using fuzz::require;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoted form writes lower case only
}

// The bytes a quoted form stands for, or nothing when it breaks the form.
std::optional<std::string> unquote(std::string_view quoted, bool allow_surrogates) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view rest = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!rest.empty()) {
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      if (c >= 0x80) {
        std::optional<DecodedChar> decoded = decode_utf8(rest, false);
        if (!decoded || !is_printable(decoded->code) || is_grapheme_extend(decoded->code)) return std::nullopt;
        out.append(rest.substr(0, decoded->length));
        rest.remove_prefix(decoded->length);
        continue;
      }
      if (c < 0x20 || c == 0x7F) return std::nullopt;
      out += static_cast<char>(c);
      rest.remove_prefix(1);
      continue;
    }
    if (rest.size() < 2) return std::nullopt;
    const char kind = rest[1];
    rest.remove_prefix(2);
    switch (kind) {
      case 't': out += '\t'; continue;
      case 'r': out += '\r'; continue;
      case 'n': out += '\n'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case '\'': out += '\''; continue;
      case 'x': {
        if (rest.size() < 2 || hex_digit(rest[0]) < 0 || hex_digit(rest[1]) < 0) return std::nullopt;
        const int byte = hex_digit(rest[0]) * 16 + hex_digit(rest[1]);
        // Only a byte that starts no character is written so.
        if (byte < 0x80) return std::nullopt;
        out += static_cast<char>(byte);
        rest.remove_prefix(2);
        continue;
      }
      case 'u': {
        if (rest.empty() || rest[0] != '{') return std::nullopt;
        const size_t close = rest.find('}');
        if (close == std::string_view::npos || close < 2 || close > 7) return std::nullopt;
        char32_t code = 0;
        for (char digit : rest.substr(1, close - 1)) {
          if (hex_digit(digit) < 0) return std::nullopt;
          code = code * 16 + static_cast<char32_t>(hex_digit(digit));
        }
        if (code > 0x10FFFF) return std::nullopt;
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        if (surrogate && !allow_surrogates) return std::nullopt;
        if (surrogate) {
          // The WTF-8 form of a lone half.
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          append_utf8(out, code);
        }
        rest.remove_prefix(close + 1);
        continue;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Every byte comes back, valid UTF-8 or not.
  const std::string text = quote_text(bytes);
  require(is_valid_utf8(text));
  require(unquote(text, false) == std::string(bytes));

  // WTF-8 adds lone surrogate halves, written as \u{d800}; on UTF-8 it is the
  // same form. A high half written just before a low half is one character, so
  // such a pair reads back as the four-byte form of the same UTF-16 units.
  const std::string wtf8 = quote_wtf8(bytes);
  require(is_valid_utf8(wtf8));
  if (is_valid_utf8(bytes)) require(wtf8 == text);
  const std::optional<std::string> back = unquote(wtf8, true);
  require(back.has_value());
  require(*back == bytes || wtf8_to_utf16(*back) == wtf8_to_utf16(bytes));

  // Without quotes (a Windows event's text) the same characters are escaped:
  // nothing raw that could reorder or break the line around it.
  const std::string shown = shown_wtf8(bytes);
  for (std::string_view rest = shown; !rest.empty();) {
    const std::optional<DecodedChar> c = decode_utf8(rest, false);
    require(c.has_value() && is_printable(c->code) && !is_grapheme_extend(c->code));
    rest.remove_prefix(c->length);
  }
  return 0;
}
