// Base64 of RFC 4648: the standard alphabet with '+' and '/', padded with '='.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view bytes);

}  // namespace qv
