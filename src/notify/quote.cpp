/*
 * Converts text to its double-quoted, escaped form and back. The writing functions all end in
 * quote, which decodes one character at a time and passes it to append_char; bytes that do not
 * decode become \x escapes, so no input is refused. Unquote reads the same escapes in one pass and
 * gives nothing at the first malformed one.
 */
#include "notify/quote.h"

#include <cstdio>

#include "base/text_util.h"

namespace qv {

namespace {

void append_hex_escape(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

void append_char(std::string& out, char32_t c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '\'': out += "\\'"; return;
    default: break;
  }
  // A grapheme-extending character would attach itself to whatever stands before it, even the
  // opening quote, so it is escaped although it may be printable.
  if (is_grapheme_extend(c) || !is_printable(c)) {
    append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(c));
  } else {
    append_utf8(out, c);
  }
}

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::string quote(std::string_view bytes, bool allow_surrogates) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::optional<DecodedChar> decoded = decode_utf8(bytes.substr(i), allow_surrogates);
    if (!decoded) {
      // Without the cast a signed char 0xFF would widen to ffffffff instead of printing as \xff.
      // One byte is consumed, so decoding resumes at the very next one.
      append_hex_escape(out, "\\x%02x", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    i += decoded->length;
    char32_t c = decoded->code;
    // Two halves written separately still form one character in UTF-16; only
    // a lone half is escaped.
    if (is_high_surrogate(c)) {
      std::optional<DecodedChar> next = decode_utf8(bytes.substr(i), true);
      if (next && is_low_surrogate(next->code)) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. If no
        // low half follows, i stays put and the next character is handled on its own.
        c = 0x10000 + ((c - 0xD800) << 10) + (next->code - 0xDC00);
        i += next->length;
      }
    }
    append_char(out, c);
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote_text(std::string_view utf8) { return quote(utf8, false); }

std::string quote_text_cut(std::string_view utf8, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < max_chars && end < utf8.size(); ++count) {
    // A byte that starts no character is one character of the quoted form.
    std::optional<DecodedChar> decoded = decode_utf8(utf8.substr(end), false);
    end += decoded ? decoded->length : 1;
  }
  if (end == utf8.size()) return quote(utf8, false);
  return quote(utf8.substr(0, end), false) + "\xE2\x80\xA6";  // U+2026
}

std::string quote_wtf8(std::string_view wtf8) { return quote(wtf8, true); }

std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string text;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      text += c;
      ++i;
      continue;
    }
    // A final backslash means the last quote was itself escaped, so the form is not closed.
    if (i + 1 == body.size()) return std::nullopt;
    const char kind = body[i + 1];
    i += 2;
    switch (kind) {
      case 't': text += '\t'; continue;
      case 'r': text += '\r'; continue;
      case 'n': text += '\n'; continue;
      case '\\':
      case '"':
      case '\'': text += kind; continue;
      default: break;
    }
    if (kind == 'x' && i + 2 <= body.size() && hex_digit_value(body[i]) >= 0 && hex_digit_value(body[i + 1]) >= 0) {
      append_utf8(text, 0xFFFD);
      i += 2;
      continue;
    }
    if (kind != 'u' || i >= body.size() || body[i] != '{') return std::nullopt;
    const std::size_t close = body.find('}', i);
    // Between one and six hex digits may stand in the braces. That keeps code below 0x1000000, so
    // it cannot overflow before the range check.
    if (close == std::string_view::npos || close == i + 1 || close > i + 7) return std::nullopt;
    char32_t code = 0;
    for (std::size_t j = i + 1; j < close; ++j) {
      const int digit = hex_digit_value(body[j]);
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<char32_t>(digit);
    }
    if (code > 0x10FFFF) return std::nullopt;
    append_utf8(text, code);
    i = close + 1;
  }
  return text;
}

}  // namespace qv
