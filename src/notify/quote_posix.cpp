// POSIX OS strings are raw bytes.
#include "notify/quote.h"

namespace qv {

std::string quote_os(std::string_view os_string) { return quote_text(os_string); }

}  // namespace qv
