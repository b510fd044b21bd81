#include "base/text_util.h"

#include <algorithm>
#include <cstdio>

namespace qv {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<DecodedChar> decode_utf8(std::string_view bytes, bool allow_surrogates) {
  if (bytes.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return DecodedChar{lead, 1};

  std::size_t length;
  char32_t code;
  // The allowed range of the second byte is what rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) second_lo = 0xA0;
    // ED A0 80 would decode to U+D800, so stopping at 9F shuts out the whole surrogate range.
    if (lead == 0xED && !allow_surrogates) second_hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // Must come before the second byte is read, since a cut-off sequence may have no such byte.
  if (bytes.size() < length) return std::nullopt;
  if (byte(1) < second_lo || byte(1) > second_hi) return std::nullopt;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return DecodedChar{code, length};
}

std::size_t utf8_invalid_length(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Empty input also gives 1, so the caller must check that a byte is left before stepping.
  if (bytes.size() < 2) return 1;
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xED) second_hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;
  } else {
    return 1;
  }
  // A second byte out of range belongs to the next sequence, so only the lead is counted: E0 80
  // gives 1, while E2 82 41 gives 2.
  if (byte(1) < second_lo || byte(1) > second_hi) return 1;
  std::size_t used = 2;
  while (used < length && used < bytes.size() && is_continuation(byte(used))) ++used;
  return used;
}

// Surrogates are not refused: U+D800 becomes ED A0 80, which decode_utf8 takes back only with
// allow_surrogates.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::size_t utf8_piece_length(std::string_view data, std::size_t limit) {
  if (data.size() <= limit) return data.size();
  // data[cut] is the first byte left out, and it exists because data is longer than limit. For 61
  // E2 82 AC with limit 3 the cut moves back to 1, before E2.
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(data[cut]))) --cut;
  // Falling back to limit keeps a caller that sends piece after piece from getting an empty one,
  // as long as limit is above 0.
  return cut > 0 ? cut : limit;
}

std::string trim_trailing_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || (text[end - 1] >= '\t' && text[end - 1] <= '\r'))) --end;
  return std::string(text.substr(0, end));
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string unknown_code_text(int32_t code) {
  std::string text = "unknown error " + std::to_string(code);
  if (code < 0) {
    // Negative codes are status values, which are looked up by their hex form.
    char hex[16];
    // For -1 the text ends in " (0xffffffff)"; the cast gives the two's complement bits.
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
    text += std::string(" (") + hex + ")";
  }
  return text;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace qv
