#include "base/os_string.h"

#include "base/text_util.h"
#include "base/wide.h"

namespace qv {

std::optional<std::string> os_to_unicode(std::string_view os) {
  // Strict UTF-8 rejects the WTF-8 forms of surrogates, so one test serves
  // both systems.
  if (!is_valid_utf8(os)) return std::nullopt;
  return std::string(os);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::optional<DecodedChar> decoded = decode_utf8(bytes.substr(i), false);
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

std::u16string wtf8_to_utf16(std::string_view wtf8) {
  std::u16string out;
  out.reserve(wtf8.size());
  std::size_t i = 0;
  while (i < wtf8.size()) {
    std::optional<DecodedChar> decoded = decode_utf8(wtf8.substr(i), true);
    // Bytes that are not WTF-8 at all never come from the system; they stand
    // for the replacement character rather than vanish.
    char32_t code = decoded ? decoded->code : 0xFFFD;
    i += decoded ? decoded->length : 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

std::string utf16_to_wtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t code = utf16[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, code);
  }
  return out;
}

std::wstring to_wide(std::string_view wtf8) {
  std::u16string units = wtf8_to_utf16(wtf8);
  return std::wstring(units.begin(), units.end());
}

OsString from_wide(std::wstring_view wide) {
  std::u16string units;
  units.reserve(wide.size());
  for (wchar_t unit : wide) units += static_cast<char16_t>(unit);
  return utf16_to_wtf8(units);
}

// One U+FFFD for each maximal invalid stretch (its maximal subpart); a WTF-8
// surrogate counts as one character, so that a Windows word with an unpaired
// surrogate shows one replacement, not three.
std::u32string os_to_code_points_lossy(std::string_view bytes) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    if (std::optional<DecodedChar> decoded = decode_utf8(rest, true)) {
      const bool surrogate = decoded->code >= 0xD800 && decoded->code <= 0xDFFF;
      out += surrogate ? kReplacement : decoded->code;
      i += decoded->length;
    } else {
      out += kReplacement;
      i += utf8_invalid_length(rest);
    }
  }
  return out;
}

std::string code_points_to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace qv
