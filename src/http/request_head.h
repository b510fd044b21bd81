// The head of a request the client writes.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/url.h"

namespace qv {

// Request line, the headers in their order, "host" last, the empty line.
// No body follows, so no framing header is written.
std::string build_request_head(std::string_view method, const Url& url, const HttpHeaders& headers);

}  // namespace qv
