#include "http/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/gzip_bytes.h"

namespace qv {

namespace {

// The failure of a body decoded from its bytes at once, or one byte at a time.
std::string failure_of(std::string_view body, size_t max_output, bool bytewise) {
  GzipDecoder decoder(max_output);
  std::string out;
  const size_t step = bytewise ? 1 : body.size();
  for (size_t at = 0; at < body.size(); at += step) {
    Status<std::string> status = decoder.feed(body.substr(at, step), out);
    if (!status) return status.error();
  }
  Status<std::string> status = decoder.finish();
  return status ? "" : status.error();
}

// A fault after more output than the cap allows is the cap, however the body
// arrives; within the cap it is the decoder's own text.
TEST(GzipDecoder, FailureDoesNotDependOnHowTheBodyArrives) {
  std::string body = gzip_bytes(std::string(1000, 'a'));
  body[body.size() - 8] ^= 1;  // the CRC of the trailer
  struct Case {
    size_t max_output;
    const char* failure;
  } cases[] = {
      {500, "decoded body is larger than 500 bytes"},
      {4096, "incorrect data check"},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      EXPECT_EQ(failure_of(body, c.max_output, bytewise), c.failure)
          << "cap " << c.max_output << (bytewise ? ", byte by byte" : ", at once");
    }
  }
}

}  // namespace

}  // namespace qv
