// Reply texts for the tests of the HTTP client and of the agent exchanges.
#pragma once

#include <string>

namespace qv {

// Any body will do; this one is the agent's kind of document.
inline constexpr const char* kDocument = R"({"client":{"Install":{"path":"C:\\q.exe"}}})";

inline std::string with_length(const std::string& head_lines, const std::string& body) {
  return head_lines + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nlocation: " + location + "\r\ncontent-length: 0\r\n\r\n";
}

inline std::string ok_reply(const std::string& body = kDocument) { return with_length("HTTP/1.1 200 OK\r\n", body); }

}  // namespace qv
