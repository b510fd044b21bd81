#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {

namespace {

// A parse result as one line: the status, the head's size and its headers in
// order, or the failure text, or "incomplete".
std::string outcome(const Result<std::optional<ParsedHead>, std::string>& parsed) {
  if (!parsed) return "failed: " + parsed.error();
  if (!parsed.value()) return "incomplete";
  std::string text =
      "status " + std::to_string(parsed.value()->head.status) + ", size " + std::to_string(parsed.value()->size);
  for (const HttpHeader& header : parsed.value()->head.headers) text += ", " + header.name + "=" + header.value;
  return text;
}

std::string many_headers(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "x" + std::to_string(i) + ": 1\r\n";
  return lines;
}

struct HeadCase {
  std::string input;
  std::string expected;
};

// What RFC 9112 and the agent's replies ask of a client's reading of a head.
const std::vector<HeadCase>& head_cases() {
  static const std::vector<HeadCase> cases = {
      // Names in lower case, values without the blanks around them, in order.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Name:  spaced value \r\n\r\n{}",
       "status 200, size 62, content-length=2, x-name=spaced value"},
      {"HTTP/1.1 200 OK\r\nset-cookie: a\r\nSet-Cookie: b\r\n\r\n", "status 200, size 49, set-cookie=a, set-cookie=b"},
      {"HTTP/1.1 200 OK\r\nx:\r\n\r\n", "status 200, size 23, x="},
      // Bare LF ends a line too, and empty lines before the status line are skipped (2.2).
      {"\r\n\n\r\nHTTP/1.0 204 \nname:value\n\n", "status 204, size 31, name=value"},
      {"HTTP/1.1 200\r\n\r\n", "status 200, size 16"},
      // Field values may hold obs-text.
      {"HTTP/1.1 200 OK\r\nx: caf\xC3\xA9\r\n\r\n", "status 200, size 29, x=caf\xC3\xA9"},
      // An interim reply is a head of its own; what follows is the next one.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "status 100, size 25"},
      {"HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n", "status 103, size 40, link=</a>"},
      // The version.
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "failed: invalid HTTP version parsed (found HTTP2 preface)"},
      {"PRI * HTTP/2.0\r\n\r\nSX", "failed: invalid HTTP version parsed"},
      {"HTTP/1.2 200 OK\r\n\r\n", "failed: invalid HTTP version parsed"},
      {"HTTP/2 200 OK\r\n\r\n", "failed: invalid HTTP version parsed"},
      {"http/1.1 200 OK\r\n\r\n", "failed: invalid HTTP version parsed"},
      {"HTTP/1.1x200 OK\r\n\r\n", "failed: invalid HTTP version parsed"},
      {"HTTP/1.1\r\n\r\n", "failed: invalid HTTP version parsed"},
      // The status code: three digits, then a space or the line's end.
      {"HTTP/1.1 2x0 OK\r\n\r\n", "failed: invalid HTTP status-code parsed"},
      {"HTTP/1.1 20 OK\r\n\r\n", "failed: invalid HTTP status-code parsed"},
      {"HTTP/1.1 200OK\r\n\r\n", "failed: invalid HTTP status-code parsed"},
      {"HTTP/1.1 200 O\rK\r\n\r\n", "failed: invalid HTTP status-code parsed"},
      // Field lines: a token, a colon, a value without controls (5.1, 5.5).
      {"HTTP/1.1 200 OK\r\nbad header\r\n\r\n", "failed: invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\n: no name\r\n\r\n", "failed: invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\nname : value\r\n\r\n", "failed: invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\nna\x01me: a\r\n\r\n", "failed: invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\nname: a\rb\r\n\r\n", "failed: invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\nname: a\x7F\r\n\r\n", "failed: invalid HTTP header parsed"},
      // obs-fold (5.2): a client may reject it, and this one does.
      {"HTTP/1.1 200 OK\r\nname:\r\n value\r\n\r\n", "failed: invalid HTTP header parsed"},
      // The limits: 64 KiB of head, 100 field lines.
      {"HTTP/1.1 200 OK\r\n" + many_headers(100) + "\r\n", "status 200, size 809" +
                                                               [] {
                                                                 std::string fields;
                                                                 for (int i = 0; i < 100; ++i)
                                                                   fields += ", x" + std::to_string(i) + "=1";
                                                                 return fields;
                                                               }()},
      {"HTTP/1.1 200 OK\r\n" + many_headers(101) + "\r\n", "failed: message head is too large"},
      {"HTTP/1.1 200 OK\r\nx: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n", "failed: message head is too large"},
      {"HTTP/1.1 200 " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n", "failed: message head is too large"},
      {std::string(kMaxHeadSize + 1, '\n'), "failed: message head is too large"},
      // Not complete yet.
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n", "incomplete"},
      {"HTTP/1.", "incomplete"},
      {"", "incomplete"},
  };
  return cases;
}

TEST(ResponseHead, ParsesByTheRules) {
  for (const HeadCase& c : head_cases()) {
    EXPECT_EQ(outcome(parse_response_head(c.input)), c.expected) << testing::PrintToString(c.input.substr(0, 60));
  }
}

// Fed in pieces, the parser says "incomplete" until it can tell, then gives
// the same answer as for the whole; a broken head fails at the first piece
// that shows it, not after the rest has come.
TEST(ResponseHead, PiecesGiveTheSameAnswer) {
  for (const HeadCase& c : head_cases()) {
    for (size_t piece : {1, 2, 7, 1000}) {
      if (piece < 1000 && c.input.size() > 4096) continue;  // kept quick; the large ones in big pieces
      ResponseHeadParser parser;
      std::string got = "incomplete";
      size_t end = 0;
      do {
        end = std::min(end + piece, c.input.size());
        got = outcome(parser.parse(std::string_view(c.input).substr(0, end)));
      } while (got == "incomplete" && end < c.input.size());
      EXPECT_EQ(got, c.expected) << testing::PrintToString(c.input.substr(0, 60)) << " in pieces of " << piece;
    }
  }
}

TEST(ResponseHead, FindsHeadersByLowerCaseName) {
  Result<std::optional<ParsedHead>, std::string> parsed =
      parse_response_head("HTTP/1.1 200 OK\r\nLocation: /a\r\nlocation: /b\r\nX: gzip\r\n\r\n");
  ASSERT_TRUE(parsed && parsed.value());
  const ResponseHead& head = parsed.value()->head;
  ASSERT_NE(head.find("location"), nullptr);
  EXPECT_EQ(*head.find("location"), "/a");
  EXPECT_EQ(head.find("Location"), nullptr);
  EXPECT_TRUE(head.has_value("x", "gzip"));
  EXPECT_FALSE(head.has_value("x", "GZIP"));
}

}  // namespace

}  // namespace qv
