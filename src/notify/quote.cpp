/*
 * Turns text into escaped renderings and cuts long ones with "…". Both jobs rest on one step
 * function, next_quoted_char: render walks the text with it and writes each step out, and
 * first_characters counts the same steps to find where a cut may fall. A cut therefore stays
 * between characters as render sees them, provided the caller's wtf8 flag matches the renderer it
 * passes. cut_to_fit searches for the largest count that fits by calling first_characters
 * repeatedly.
 */
#include "notify/quote.h"

#include <cstdio>
#include <optional>

#include "base/text_util.h"

namespace qv {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_hex_escape(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

char named_escape(char32_t c) {
  switch (c) {
    case '\t': return 't';
    case '\r': return 'r';
    case '\n': return 'n';
    default: return static_cast<char>(c);  // \ " '
  }
}

// The console's rendering; `bare` leaves out the quotes and writes the
// characters that only a quoted form needs escaped (\ " ') as they are.
std::string render(std::string_view text, bool wtf8, bool bare) {
  std::string out = bare ? "" : "\"";
  for (std::size_t at = 0; at < text.size();) {
    const QuotedChar c = next_quoted_char(text.substr(at), wtf8);
    at += c.length;
    switch (c.kind) {
      case QuotedChar::Kind::Shown: append_utf8(out, c.code); break;
      case QuotedChar::Kind::Named:
        if (bare && (c.code == '\\' || c.code == '"' || c.code == '\'')) {
          out += static_cast<char>(c.code);
        } else {
          out += '\\';
          out += named_escape(c.code);
        }
        break;
      case QuotedChar::Kind::Escaped: append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(c.code)); break;
      case QuotedChar::Kind::Byte: append_hex_escape(out, "\\x%02x", static_cast<unsigned>(c.code)); break;
    }
  }
  if (!bare) out += '"';
  return out;
}

}  // namespace

QuotedChar next_quoted_char(std::string_view text, bool wtf8) {
  std::optional<DecodedChar> decoded = decode_utf8(text, wtf8);
  // Taking exactly one byte lets the walk resume at the next one. The cast matters where char is
  // signed: 0xFF would otherwise widen to 0xFFFFFFFF and print as more than two hex digits.
  if (!decoded) return {QuotedChar::Kind::Byte, static_cast<unsigned char>(text[0]), 1};
  char32_t code = decoded->code;
  std::size_t length = decoded->length;
  // Two halves written separately still form one character in UTF-16; only
  // a lone half is escaped.
  if (is_high_surrogate(code)) {
    std::optional<DecodedChar> next = decode_utf8(text.substr(length), true);
    if (next && is_low_surrogate(next->code)) {
      // For example, D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and length covers
      // both halves, 6 bytes.
      code = 0x10000 + ((code - 0xD800) << 10) + (next->code - 0xDC00);
      length += next->length;
    }
  }
  switch (code) {
    case '\t':
    case '\r':
    case '\n':
    case '\\':
    case '"':
    case '\'': return {QuotedChar::Kind::Named, code, length};
    default: break;
  }
  // A grapheme-extending character would merge with whatever precedes it, even the opening quote,
  // so it is escaped although printable.
  const bool shown = is_printable(code) && !is_grapheme_extend(code);
  return {shown ? QuotedChar::Kind::Shown : QuotedChar::Kind::Escaped, code, length};
}

std::string quote_text(std::string_view utf8) { return render(utf8, false, false); }

std::string quote_wtf8(std::string_view wtf8) { return render(wtf8, true, false); }

std::string shown_wtf8(std::string_view wtf8) { return render(wtf8, true, true); }

std::string quote_text_cut(std::string_view utf8, std::size_t max_chars) {
  return first_characters(utf8, max_chars, false, quote_text);
}

std::string first_characters(std::string_view text, std::size_t max_chars, bool wtf8, RenderText render) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < max_chars && end < text.size(); ++count) {
    end += next_quoted_char(text.substr(end), wtf8).length;
  }
  // Compares bytes, not the count, so a text of exactly max_chars characters is rendered whole,
  // without "…".
  if (end == text.size()) return render(text);
  std::string out = render(text.substr(0, end));
  out += kEllipsis;
  return out;
}

std::string cut_to_fit(std::string_view text, std::size_t budget, bool wtf8, RenderText render, MeasureText measure) {
  // Each character measures at least 1, so at most `budget` of them fit; the
  // whole text does not, so every candidate ends in "…".
  std::size_t fits = 0, fails = budget + 1;
  // Binary search: fits is the largest count known to fit (0 is assumed to), fails the smallest
  // known not to. With budget 10 the first try is 5. A count past the end renders the whole text,
  // which the caller found too long, so it lands in fails.
  while (fails - fits > 1) {
    const std::size_t middle = fits + (fails - fits) / 2;
    if (measure(first_characters(text, middle, wtf8, render)) <= budget) {
      fits = middle;
    } else {
      fails = middle;
    }
  }
  return first_characters(text, fits, wtf8, render);
}

}  // namespace qv
