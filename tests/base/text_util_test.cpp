#include "base/text_util.h"

#include <gtest/gtest.h>

namespace qv {

namespace {

TEST(Utf8Piece, NeverEndsInsideACharacter) {
  EXPECT_EQ(utf8_piece_length("abc", 4096), 3u);
  EXPECT_EQ(utf8_piece_length("abcdef", 4), 4u);
  // "考" is three bytes: a cut after one or two of them moves back before it.
  EXPECT_EQ(utf8_piece_length("ab考", 3), 2u);
  EXPECT_EQ(utf8_piece_length("ab考", 4), 2u);
  EXPECT_EQ(utf8_piece_length("ab考x", 5), 5u);
  EXPECT_EQ(utf8_piece_length("\U0001F600\U0001F600", 7), 4u);
  // Nothing but continuation bytes: no boundary to find, cut at the limit.
  EXPECT_EQ(utf8_piece_length("\x80\x80\x80\x80", 2), 2u);
}

TEST(TrimTrailingSpace, SystemTexts) {
  EXPECT_EQ(trim_trailing_space("Access is denied.\r\n"), "Access is denied.");
  EXPECT_EQ(trim_trailing_space(" a b \t\n "), " a b");
  EXPECT_EQ(trim_trailing_space("\r\n"), "");
}

TEST(UnknownCodeText, NamesTheCode) {
  EXPECT_EQ(unknown_code_text(12345), "unknown error 12345");
  EXPECT_EQ(unknown_code_text(static_cast<int32_t>(0x80090308)), "unknown error -2146893048 (0x80090308)");
}

}  // namespace

}  // namespace qv
