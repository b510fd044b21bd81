/*
 * Checks IoError and os_error_message against the exact system texts and errno numbers of Linux,
 * such as 111 for ECONNREFUSED.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "notify/io_error.h"

namespace qv {

namespace {

TEST(IoErrorPosix, SystemTexts) {
  EXPECT_EQ(IoError::from_os(ENOENT).diagnostic(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(IoError::from_os(EPIPE).display(), "Broken pipe (os error 32)");
  EXPECT_EQ(IoError::from_os(ECONNREFUSED).kind(), ErrorKind::ConnectionRefused);
  EXPECT_EQ(IoError::from_os(ECONNREFUSED).display(), "Connection refused (os error 111)");
}

TEST(IoErrorPosix, CodeWithoutSystemTextStillNamesIt) {
  // Only the number is searched for, so the words around it may differ between C libraries.
  EXPECT_NE(os_error_message(99999).find("99999"), std::string::npos);
  EXPECT_NE(os_error_message(-5).find("-5"), std::string::npos);
}

}  // namespace

}  // namespace qv
