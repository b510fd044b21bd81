// Text renderings used by console lines and events: the quoted form and what
// it is made of.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// One step through a text as the quoted form reads it. Shown: a character
// that stands as it is (printable, extending no grapheme). Named: tab, CR,
// LF, backslash, double or single quote, which have escapes of their own.
// Escaped: any other character, written \u{hex}. Byte: a byte that starts no
// character (code holds the byte).
struct QuotedChar {
  enum class Kind { Shown, Named, Escaped, Byte } kind;
  char32_t code;
  std::size_t length;  // bytes taken from the text
};
// The next character of the text, which must not be empty. With wtf8, an
// unpaired surrogate is a character (Escaped), and the two halves of a pair
// written one after the other are the one character they stand for;
// without, a surrogate's bytes are not UTF-8 and each is a Byte.
QuotedChar next_quoted_char(std::string_view text, bool wtf8);

// Quoted form of UTF-8 text: "..." with \t \r \n \\ \" \' escapes and \u{hex}
// for non-printable and grapheme-extending characters; \xNN for a byte that
// starts no character.
std::string quote_text(std::string_view utf8);
// The quoted form of the first max_chars characters of the text; a longer
// text is cut there, and "…" follows the closing quote.
std::string quote_text_cut(std::string_view utf8, std::size_t max_chars);
// WTF-8 text (a Windows string as the launcher holds it) on one line, without
// quotes: what the quoted form escapes as \t \r \n or \u{hex} is written so,
// everything else (backslashes and quotes too) stands as it is.
std::string shown_wtf8(std::string_view wtf8);

// Quoted form of an operating-system string as held by the launcher. On Windows
// OS strings are WTF-8 (UTF-8 that may encode unpaired surrogates, which are
// written as \u{d800}); elsewhere they are raw bytes, and each byte that is not
// part of valid UTF-8 is written as \xNN.
std::string quote_os(std::string_view os_string);
std::string quote_wtf8(std::string_view wtf8);

// A rendering of the text's first characters, then "…" (U+2026): the one way
// a long text is cut. `render` turns a prefix of the text into what is shown;
// the prefix ends between characters as next_quoted_char counts them.
using RenderText = std::string (*)(std::string_view);
// The first max_chars characters rendered and "…" after them; the whole
// text rendered when it has no more characters than that.
std::string first_characters(std::string_view text, std::size_t max_chars, bool wtf8, RenderText render);
// The longest such cut whose rendering measures at most `budget`, where each
// character measures at least 1. The caller has found that the whole text
// does not fit.
using MeasureText = std::size_t (*)(std::string_view);
std::string cut_to_fit(std::string_view text, std::size_t budget, bool wtf8, RenderText render, MeasureText measure);

// Unicode properties behind the quoted form (generated tables).
bool is_grapheme_extend(char32_t c);
bool is_printable(char32_t c);

}  // namespace qv
