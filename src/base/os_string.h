// Operating-system strings (paths, environment values, argument words).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Held as bytes: on Windows WTF-8 (UTF-8 that may encode unpaired surrogates,
// converted from and to UTF-16 only at the system boundary); elsewhere the
// system's raw bytes.
using OsString = std::string;

// The text as Unicode, or nothing when it is not valid UTF-8 (on Windows: when
// it holds an unpaired surrogate).
std::optional<std::string> os_to_unicode(std::string_view os);

// Pure conversions used at the Windows boundary; tested everywhere.
std::u16string wtf8_to_utf16(std::string_view wtf8);
std::string utf16_to_wtf8(std::u16string_view utf16);
bool is_valid_utf8(std::string_view bytes);

// The characters of an OS string for showing it: each maximal stretch that is
// no character becomes one U+FFFD (an unpaired surrogate counts as one).
std::u32string os_to_code_points_lossy(std::string_view os);
std::string code_points_to_utf8(std::u32string_view text);

}  // namespace qv
