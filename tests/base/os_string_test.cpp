/*
 * Checks strict UTF-8 validation and the conversions between byte strings and UTF-16 units. The
 * byte strings may be WTF-8, which writes an unpaired surrogate as three bytes of its own.
 * is_valid_utf8 and os_to_unicode refuse such bytes, while the conversions carry them through, so
 * a name with a lone surrogate survives the trip but never passes as Unicode text. The wide-string
 * helpers are held to the same units.
 */
#include "base/os_string.h"

#include <gtest/gtest.h>

#include "base/wide.h"

namespace qv {

namespace {

TEST(IsValidUtf8, StrictForms) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("配置错误：缺少"));
  EXPECT_TRUE(is_valid_utf8("\U0001F600\U0010FFFF\uFFFF"));
  // The explicit length keeps the NUL in the string; built from the literal alone it would be
  // empty.
  EXPECT_TRUE(is_valid_utf8(std::string("\0", 1)));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong NUL
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xF0\x8F\xBF\xBF"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));      // surrogate
  EXPECT_TRUE(is_valid_utf8("\xED\x9F\xBF"));       // U+D7FF
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xF8\x88\x80\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));  // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));      // stray continuation
  EXPECT_FALSE(is_valid_utf8("a\xffz"));
}

TEST(OsToUnicode, OnlyValidText) {
  EXPECT_EQ(os_to_unicode("C:\\数据"), std::optional<std::string>("C:\\数据"));
  EXPECT_EQ(os_to_unicode("a\xED\xA0\x80"), std::nullopt);
  EXPECT_EQ(os_to_unicode("a\xff"), std::nullopt);
}

TEST(Wtf8, ToUtf16) {
  EXPECT_EQ(wtf8_to_utf16(""), u"");
  EXPECT_EQ(wtf8_to_utf16("a考"), u"a考");
  // 0x1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(wtf8_to_utf16("\U0001F600"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(wtf8_to_utf16("x\xED\xA0\x80y"), std::u16string({u'x', 0xD800, u'y'}));
  EXPECT_EQ(wtf8_to_utf16("\xED\xB0\x80"), std::u16string({0xDC00}));
  EXPECT_EQ(wtf8_to_utf16(std::string("a\0b", 3)), std::u16string({u'a', 0, u'b'}));
  // Bytes that are not WTF-8 become the replacement character, one per byte.
  EXPECT_EQ(wtf8_to_utf16("a\xff\xC0\x80"), std::u16string({u'a', 0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST(Wtf8, FromUtf16) {
  EXPECT_EQ(utf16_to_wtf8(u"a考"), "a考");
  EXPECT_EQ(utf16_to_wtf8(std::u16string({0xD83D, 0xDE00})), "\U0001F600");
  EXPECT_EQ(utf16_to_wtf8(std::u16string({u'x', 0xD800, u'y'})), "x\xED\xA0\x80y");
  // Low before high is no pair, so each unit is written alone as three bytes instead of both as
  // one four-byte character.
  EXPECT_EQ(utf16_to_wtf8(std::u16string({0xDE00, 0xD83D})), "\xED\xB8\x80\xED\xA0\xBD");
  EXPECT_EQ(utf16_to_wtf8(std::u16string({0xD83D})), "\xED\xA0\xBD");
}

TEST(Wtf8, RoundTripsEveryUnitSequence) {
  const std::u16string samples[] = {
      std::u16string({0xD800, 0xDC00, 0xDBFF, 0xDFFF}),
      std::u16string({0xDC00, 0xD800}),
      std::u16string({0xD800, u'a', 0xDFFF}),
      u"C:\\Program Files\\考试机\\q.exe",
  };
  // Lossless from units to bytes and back only: bytes that are not WTF-8 come back as U+FFFD.
  for (const std::u16string& units : samples) EXPECT_EQ(wtf8_to_utf16(utf16_to_wtf8(units)), units);
}

TEST(Wide, SameUnitsAsUtf16) {
  EXPECT_EQ(to_wide("a\xED\xA0\x80考"), std::wstring({L'a', static_cast<wchar_t>(0xD800), L'考'}));
  EXPECT_EQ(from_wide(std::wstring({L'a', static_cast<wchar_t>(0xD800)})), "a\xED\xA0\x80");
}

}  // namespace

}  // namespace qv
