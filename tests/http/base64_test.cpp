/*
 * Checks base64_encode on inputs that need two, one or no padding characters, and on high bytes
 * whose encoding uses both "+" and "/".
 */
#include "http/base64.h"

#include <gtest/gtest.h>

namespace qv {

namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/"}};
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

}  // namespace

}  // namespace qv
