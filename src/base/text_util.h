// Byte-level text helpers shared by the files of this room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DecodedChar {
  char32_t code;
  std::size_t length;  // bytes taken from the input
};

// Decodes the sequence at the start of bytes: strict UTF-8 (no overlong forms,
// nothing above U+10FFFF, no surrogates), or with allow_surrogates WTF-8, where
// the three-byte forms of U+D800..U+DFFF are accepted. Nothing when the first
// byte starts no complete valid sequence.
std::optional<DecodedChar> decode_utf8(std::string_view bytes, bool allow_surrogates);
void append_utf8(std::string& out, char32_t code);

// The longest prefix of data of at most limit bytes that ends on a character
// boundary; limit itself when no boundary is in reach.
std::size_t utf8_piece_length(std::string_view data, std::size_t limit);

std::string trim_trailing_space(std::string_view text);
// The text used when the system has no message for a code.
std::string unknown_code_text(int32_t code);
