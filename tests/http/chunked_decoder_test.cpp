#include "http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {

namespace {

struct Decoded {
  std::string text;  // the data, or "failed: " and the text
  bool done = false;
  std::string rest;  // the input after the end of the message
  bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& d, std::ostream* os) {
  *os << testing::PrintToString(d.text) << (d.done ? ", done" : ", not done") << ", rest "
      << testing::PrintToString(d.rest);
}

// Feeds the input in pieces of `piece` bytes, as a body read would.
Decoded decode(const std::string& input, size_t piece) {
  ChunkedDecoder decoder;
  Decoded decoded;
  for (size_t at = 0; at < input.size(); at += piece) {
    std::string_view part = std::string_view(input).substr(at, piece);
    Status<std::string> fed = decoder.feed(part, decoded.text);
    if (!fed) return {"failed: " + fed.error(), false, ""};
    if (decoder.done()) {
      decoded.done = true;
      decoded.rest = std::string(part) + input.substr(std::min(input.size(), at + piece));
      return decoded;
    }
  }
  return decoded;
}

// RFC 9112 7.1: sizes in hex, extensions and trailers read and dropped, CRLF
// after each chunk, the message ending at the empty line after the last chunk.
TEST(ChunkedDecoder, DecodesByTheRules) {
  struct Case {
    std::string input;
    Decoded expected;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", {"hello", true, ""}},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {"hello world", true, ""}},
      {"A\r\n0123456789\r\n0\r\n\r\n", {"0123456789", true, ""}},
      {"a\r\n0123456789\r\n0\r\n\r\n", {"0123456789", true, ""}},
      {"0005\r\nhello\r\n0\r\n\r\n", {"hello", true, ""}},
      {"5 \t\r\nhello\r\n0\r\n\r\n", {"hello", true, ""}},
      {"5;name=value;x\r\nhello\r\n0;last\r\n\r\n", {"hello", true, ""}},
      {"0\r\n\r\n", {"", true, ""}},
      {"0\r\nx-checksum: 1\r\nx-more: 2\r\n\r\n", {"", true, ""}},
      {"0\r\n\r\nHTTP/1.1 200 OK", {"", true, "HTTP/1.1 200 OK"}},
      {"5\r\nhel", {"hel", false, ""}},
      {"5\r\nhello\r\n", {"hello", false, ""}},
      // Framing faults.
      {"x\r\n", {"failed: invalid chunk size line", false, ""}},
      {"\r\n", {"failed: invalid chunk size line", false, ""}},
      {"5\nhello\r\n0\r\n\r\n", {"failed: invalid chunk size line", false, ""}},
      {"5 x\r\n", {"failed: invalid chunk size line", false, ""}},
      {"-5\r\n", {"failed: invalid chunk size line", false, ""}},
      {"10000000000000000\r\n", {"failed: invalid chunk size: overflow", false, ""}},
      {"5;a\nhello", {"failed: invalid chunk extension", false, ""}},
      {"5\r\nhelloX\r\n", {"failed: invalid chunk body", false, ""}},
      {"5\r\nhello\rX", {"failed: invalid chunk body", false, ""}},
      {"0\r\nx: 1\rX", {"failed: invalid chunk trailer", false, ""}},
      // The caps: a size line, an extension and the trailers.
      {std::string(16 * 1024 - 1, '0') + "5\r\nhello\r\n0\r\n\r\n", {"hello", true, ""}},
      {std::string(16 * 1024 + 1, '0') + "5\r\n", {"failed: invalid chunk size line", false, ""}},
      {"5" + std::string(16 * 1024 + 1, ' ') + "\r\n", {"failed: invalid chunk size line", false, ""}},
      {"5;" + std::string(16 * 1024 + 1, 'e') + "\r\n", {"failed: invalid chunk extension", false, ""}},
      {"0\r\nx: " + std::string(64 * 1024, 't') + "\r\n\r\n", {"failed: chunk trailers are too large", false, ""}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.input.size(), size_t{1}, size_t{3}}) {
      if (piece == 0) continue;
      EXPECT_EQ(decode(c.input, piece), c.expected)
          << testing::PrintToString(c.input.substr(0, 40)) << " in pieces of " << piece;
    }
  }
}

}  // namespace

}  // namespace qv
