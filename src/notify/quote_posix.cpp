// POSIX OS strings are raw bytes.
#include "notify/quote.h"

std::string quote_os(std::string_view os_string) { return quote_bytes(os_string); }
