// The launcher's version, as its version resource and its events give it.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view kLauncherVersion = "1.0.0";

}  // namespace qv
