// UTF-16 text for Windows system calls: called from *_win32.cpp files only, and
// written once in os_string.cpp over its neutral conversions.
#pragma once

#include <string>
#include <string_view>

#include "base/os_string.h"

namespace qv {

// WTF-8 (or UTF-8) to the system's wide text, without a terminating NUL in the size.
std::wstring to_wide(std::string_view wtf8);
// The system's wide text (possibly with unpaired surrogates) to WTF-8.
OsString from_wide(std::wstring_view wide);

}  // namespace qv
