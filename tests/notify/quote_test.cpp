#include "notify/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {

namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(QuoteText, EscapesAsConsoleLinesShowThem) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {R"(C:\Program Files\Quorvex\quorvex.exe)", R"("C:\\Program Files\\Quorvex\\quorvex.exe")"},
      {"it's", R"("it\'s")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\tb\r\n", R"("a\tb\r\n")"},
      {"D:\\考试机\\数据", R"("D:\\考试机\\数据")"},
      {"plain ASCII ~!@#$%^&*()_+-={}[]|:;<>,.?/`", R"("plain ASCII ~!@#$%^&*()_+-={}[]|:;<>,.?/`")"},
      {"a\u00A0b", R"("a\u{a0}b")"},  // no-break space, Zs
      {"\u3000", R"("\u{3000}")"},    // ideographic space, Zs
      {"\u200B", R"("\u{200b}")"},    // zero-width space, Cf
      {"e\u0301", R"("e\u{301}")"},   // combining accent after its letter
      {"\u0301x", R"("\u{301}x")"},
      {std::string("a\0b", 3), R"("a\u{0}b")"},
      {"\x7f\x1b", R"("\u{7f}\u{1b}")"},          // Cc
      {"\u00AD", R"("\u{ad}")"},                  // soft hyphen, Cf
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\uE000", R"("\u{e000}")"},                // private use, Co
      {"\u0378", R"("\u{378}")"},                 // unassigned
      {"\U0010FFFF", R"("\u{10ffff}")"},          // noncharacter, unassigned
      {"\u200D", R"("\u{200d}")"},                // zero-width joiner
      {"\U0001F600 é ß Ω я", "\"\U0001F600 é ß Ω я\""},
      {"\xff", R"("\xff")"},  // not UTF-8 at all
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote_text(c.input), c.quoted) << c.input;
}

TEST(QuoteWtf8, EscapesUnpairedSurrogates) {
  const QuoteCase cases[] = {
      {"C:\\a\xED\xA0\x80.exe", R"("C:\\a\u{d800}.exe")"},
      {"\xED\xB0\x80", R"("\u{dc00}")"},
      {"\xED\xA0\x80\xED\xA0\x80", R"("\u{d800}\u{d800}")"},
      // Two halves written one after the other are one character to Windows.
      {"\xED\xA0\xBD\xED\xB8\x80", "\"\U0001F600\""},
      {"考试 \t", R"("考试 \t")"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote_wtf8(c.input), c.quoted) << c.input;
}

TEST(QuoteText, EscapesEachByteOutsideUtf8) {
  const QuoteCase cases[] = {
      {"/opt/q\xff/x", R"("/opt/q\xff/x")"},         {"\xE4\xB8", R"("\xe4\xb8")"},  // cut short
      {"\xE4\xB8\xAD\xE4", "\"中\\xe4\""},           {"\xC0\xAF", R"("\xc0\xaf")"},  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                                         // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                                 // above U+10FFFF
      {"/home/用户/'x'", R"("/home/用户/\'x\'")"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote_text(c.input), c.quoted) << c.input;
}

TEST(UnicodeTables, BoundariesOfThePropertyRanges) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'~'));
  EXPECT_FALSE(is_printable(0x1F));
  EXPECT_FALSE(is_printable(0x7F));
  EXPECT_FALSE(is_printable(0xA0));
  EXPECT_TRUE(is_printable(0xA1));
  // Ranges given in the database as First/Last pairs.
  EXPECT_TRUE(is_printable(0x4E00));
  EXPECT_TRUE(is_printable(0x9FFF));
  EXPECT_TRUE(is_printable(0xAC00));
  EXPECT_FALSE(is_printable(0xD800));
  EXPECT_FALSE(is_printable(0xDFFF));
  EXPECT_FALSE(is_printable(0xF8FF));
  EXPECT_FALSE(is_printable(0x10FFFD));
  EXPECT_FALSE(is_printable(0x110000));

  EXPECT_TRUE(is_grapheme_extend(0x300));
  EXPECT_TRUE(is_grapheme_extend(0x36F));
  EXPECT_FALSE(is_grapheme_extend(0x370));
  EXPECT_TRUE(is_grapheme_extend(0x200C));
  EXPECT_TRUE(is_grapheme_extend(0xFE0F));
  EXPECT_TRUE(is_grapheme_extend(0xE0100));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
  EXPECT_FALSE(is_grapheme_extend(0));
}

TEST(QuoteTextCut, QuotesAtMostThatManyCharacters) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"abcd", R"("abc")"
               "\u2026"},
      {"考试机数据", "\"考试机\"\u2026"},
      {"a\nbcd", R"("a\nb")"
                 "\u2026"},  // an escaped character is one character
      {"ab\xff"
       "cd",
       R"("ab\xff")"
       "\u2026"},                      // so is a byte that starts none
      {"e\u0301x", R"("e\u{301}x")"},  // a combining mark is a character of its own
      {"e\u0301xy", R"("e\u{301}x")"
                    "\u2026"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote_text_cut(c.input, 3), c.quoted) << c.input;
}

TEST(ShownWtf8, EscapesWhatTheQuotedFormEscapesAndNothingElse) {
  const QuoteCase cases[] = {
      {"", ""},
      {R"(C:\Program Files\it's "q".exe)", R"(C:\Program Files\it's "q".exe)"},
      {"a\tb\r\n", R"(a\tb\r\n)"},
      {"\u202E\u2066\u2069\u200F\u061C", R"(\u{202e}\u{2066}\u{2069}\u{200f}\u{61c})"},  // bidi controls
      {"\u2028\u2029\u0085\x7F\uFEFF\x1B", R"(\u{2028}\u{2029}\u{85}\u{7f}\u{feff}\u{1b})"},
      {"e\u0301 考试 \U0001F600", R"(e\u{301} 考试 )"
                                  "\U0001F600"},
      {"a\xED\xA0\x80", R"(a\u{d800})"},           // a lone half of a Windows string
      {"\xED\xA0\xBD\xED\xB8\x80", "\U0001F600"},  // two halves are one character
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(shown_wtf8(c.input), c.quoted) << c.input;
}

TEST(FirstCharacters, CountsCharactersAsTheQuotedFormReadsThem) {
  struct Case {
    std::string text;
    bool wtf8;
    std::string cut;  // the first two characters in the quoted form
  };
  const Case cases[] = {
      {"ab", false, R"("ab")"},
      {"abc", false,
       R"("ab")"
       "\u2026"},
      {"\xED\xA0\xBD\xED\xB8\x80", false,
       R"("\xed\xa0")"
       "\u2026"},                                              // bytes: each is one
      {"\xED\xA0\xBD\xED\xB8\x80x", true, "\"\U0001F600x\""},  // WTF-8: one pair, one x
      {"\xED\xA0\xBD\xED\xB8\x80xy", true, "\"\U0001F600x\"\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_characters(c.text, 2, c.wtf8, c.wtf8 ? quote_wtf8 : quote_text), c.cut) << c.text;
  }
  // The longest cut that fits, measured on what is rendered: "\u{1}" is 5 of
  // the quoted form's bytes, and "…" 3.
  const auto size = [](std::string_view s) { return s.size(); };
  EXPECT_EQ(cut_to_fit(std::string(100, '\x01'), 2 + 3 * 5 + 3, false, quote_text, size), R"("\u{1}\u{1}\u{1}")"
                                                                                          "\u2026");
  EXPECT_EQ(cut_to_fit(std::string(100, '\x01'), 2 + 3 * 5 + 2, false, quote_text, size), R"("\u{1}\u{1}")"
                                                                                          "\u2026");
}

}  // namespace

}  // namespace qv
