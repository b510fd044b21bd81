// Windows OS strings are WTF-8.
#include "notify/quote.h"

namespace qv {

std::string quote_os(std::string_view os_string) { return quote_wtf8(os_string); }

}  // namespace qv
