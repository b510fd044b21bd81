#include "http/response_head.h"

#include <gtest/gtest.h>

namespace qv {

namespace {

std::string outcome(const Result<std::optional<ParsedHead>, std::string>& parsed) {
  if (!parsed) return "failed: " + parsed.error();
  if (!*parsed) return "incomplete";
  std::string text = "status " + std::to_string((*parsed)->head.status) + ", size " + std::to_string((*parsed)->size);
  for (const HttpHeader& header : (*parsed)->head.headers) text += ", " + header.name + "=" + header.value;
  return text;
}

// Fed in pieces, the parser gives at every step what a parse of the bytes so
// far from the start gives, until the head is complete or has failed.
TEST(ResponseHeadParser, PiecesGiveWhatTheWholeGives) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nX-Name:  spaced value \r\n\r\n{}",
      "\r\n\n\r\nHTTP/1.0 204 \nname:value\n\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSX",
      "HTTP/1.2 200 OK\r\n\r\n",
      "HTTP/1.1x200 OK\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\n\r\n",
      "HTTP/1.1 200 O\rK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nbad header\r\n\r\n",
      "HTTP/1.1 200 OK\r\nname:\r\n value\r\n\r\n",
      "HTTP/1.1 200 OK\r\nname: a\rb\r\n\r\n",
      "HTTP/1.1 200 OK\r\nna\x01me: a\r\n\r\n",
      "HTTP/1.1 200 OK\r\nx: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n",
      "HTTP/1.1 200 " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n",
      std::string(kMaxHeadSize + 1, '\n'),
      "HTTP/1.1 200 OK\r\n" + [] {
        std::string many;
        for (int i = 0; i <= 100; ++i) many += "x" + std::to_string(i) + ": 1\r\n";
        return many;
      }() + "\r\n",
  };
  for (const std::string& head : heads) {
    for (size_t piece : {1, 2, 7, 1000}) {
      // The whole parse of every prefix costs the square of the size.
      if (piece < 1000 && head.size() > 4096) continue;
      ResponseHeadParser parser;
      for (size_t end = std::min(piece, head.size());; end = std::min(end + piece, head.size())) {
        std::string_view seen = std::string_view(head).substr(0, end);
        std::string expected = outcome(parse_response_head(seen));
        ASSERT_EQ(outcome(parser.parse(seen)), expected) << testing::PrintToString(head.substr(0, 40))
                                                         << " in pieces of " << piece << ", at " << end;
        if (expected != "incomplete" || end == head.size()) break;
      }
    }
  }
}

}  // namespace

}  // namespace qv
