// Byte-level text helpers for every room: UTF-8, ASCII case, hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct DecodedChar {
  char32_t code;
  std::size_t length;  // bytes taken from the input
};

// Decodes the sequence at the start of bytes: strict UTF-8 (no overlong forms,
// nothing above U+10FFFF, no surrogates), or with allow_surrogates WTF-8, where
// the three-byte forms of U+D800..U+DFFF are accepted. Nothing when the first
// byte starts no complete valid sequence.
std::optional<DecodedChar> decode_utf8(std::string_view bytes, bool allow_surrogates);
// Where decode_utf8 finds nothing: how many bytes of a strict sequence stand at
// the start before it breaks off (its maximal subpart), at least 1.
std::size_t utf8_invalid_length(std::string_view bytes);
void append_utf8(std::string& out, char32_t code);

// The longest prefix of data of at most limit bytes that ends on a character
// boundary; limit itself when no boundary is in reach.
std::size_t utf8_piece_length(std::string_view data, std::size_t limit);

std::string trim_trailing_space(std::string_view text);
// Without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);
// The text used when the system has no message for a code.
std::string unknown_code_text(int32_t code);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII case only: protocol names, header names, environment names. Other
// characters pass unchanged, whatever the locale.
template <typename Char>
constexpr Char ascii_lower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}
template <typename Char>
constexpr Char ascii_upper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qv
