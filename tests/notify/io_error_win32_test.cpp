/*
 * Checks on Windows that socket, file and security status codes show the system's text followed by
 * the code.
 */
#include <gtest/gtest.h>

#include "notify/io_error.h"

namespace qv {

namespace {

TEST(IoErrorWin32, SystemTexts) {
  IoError refused = IoError::from_os(10061);
  EXPECT_EQ(refused.kind(), ErrorKind::ConnectionRefused);
  // The suffix is 17 characters long, so a last match at size - 17 means the text ends with it,
  // whatever words come before.
  EXPECT_EQ(refused.display().rfind(" (os error 10061)"), refused.display().size() - 17);
  // The system's own words for ERROR_FILE_NOT_FOUND, whatever the release.
  const std::string message = os_error_message(2);
  EXPECT_TRUE(message.find("not find") != std::string::npos || message.find("not found") != std::string::npos)
      << message;
  EXPECT_NE(message.back(), '\n');
  EXPECT_EQ(IoError::from_os(2).display(), message + " (os error 2)");
}

TEST(IoErrorWin32, SecurityStatusCodes) {
  // SEC_E_INVALID_TOKEN as the signed value the launcher carries.
  IoError error = IoError::from_os(static_cast<int32_t>(0x80090308));
  EXPECT_EQ(error.kind(), ErrorKind::Other);
  const std::string message = os_error_message(static_cast<int32_t>(0x80090308));
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  // 0x80090308 is 2148074248; less 2^32 that is -2146893048, the signed number shown.
  EXPECT_EQ(error.display(), message + " (os error -2146893048)");
}

TEST(IoErrorWin32, CodeWithoutSystemTextStillNamesIt) {
  EXPECT_EQ(os_error_message(0x7FFFFFF0), "unknown error 2147483632");
  // A negative code is followed by its 32 bits in hex; the positive one above is not.
  EXPECT_EQ(os_error_message(static_cast<int32_t>(0xA0123456)), "unknown error -1609419690 (0xa0123456)");
}

}  // namespace

}  // namespace qv
