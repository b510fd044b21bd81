// Text renderings used by console lines: the quoted form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Quoted form of UTF-8 text: "..." with \t \r \n \\ \" \' escapes and \u{hex}
// for non-printable and grapheme-extending characters.
std::string quote_text(std::string_view utf8);
// The quoted form of the first max_chars characters of the text; a longer
// text is cut there, and "…" follows the closing quote.
std::string quote_text_cut(std::string_view utf8, std::size_t max_chars);

// Quoted form of an operating-system string as held by the launcher. On Windows
// OS strings are WTF-8 (UTF-8 that may encode unpaired surrogates, which are
// written as \u{d800}); elsewhere they are raw bytes, and each byte that is not
// part of valid UTF-8 is written as \xNN.
std::string quote_os(std::string_view os_string);
std::string quote_wtf8(std::string_view wtf8);
// The text a quoted form stands for, as WTF-8; nothing when the text is no
// quoted form. A \xNN escape (a byte that is not UTF-8) comes back as U+FFFD,
// which is what a reader of UTF-8 would see of it.
std::optional<std::string> unquote(std::string_view quoted);

// Unicode properties behind the quoted form (generated tables).
bool is_grapheme_extend(char32_t c);
bool is_printable(char32_t c);

}  // namespace qv
