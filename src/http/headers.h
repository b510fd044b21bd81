// Header fields of HTTP/1.1 messages, as the client writes and reads them.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct HttpHeader {
  std::string name;  // lower case
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

}  // namespace qv
