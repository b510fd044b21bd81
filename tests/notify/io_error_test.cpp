/*
 * Pins how errors are worded and classified. An IoError is built from a message, a wrapped
 * payload, a bare kind or a system code, then read back through display(), the plain text, and
 * diagnostic(), the structured form. Two tables check the mapping of Windows codes and errno
 * values to kinds, and both mapping functions are called whatever the host is. Expected system
 * texts are fetched from os_error_message at run time, so the wording may vary.
 */
#include "notify/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv {

namespace {

TEST(ErrorKind, NamesAndDescriptionsInOrder) {
  EXPECT_EQ(kind_name(ErrorKind::NotFound), "NotFound");
  EXPECT_EQ(kind_description(ErrorKind::NotFound), "entity not found");
  EXPECT_EQ(kind_name(ErrorKind::AddrNotAvailable), "AddrNotAvailable");
  EXPECT_EQ(kind_description(ErrorKind::AddrNotAvailable), "address not available");
  EXPECT_EQ(kind_description(ErrorKind::AlreadyExists), "entity already exists");
  EXPECT_EQ(kind_description(ErrorKind::InvalidInput), "invalid input parameter");
  EXPECT_EQ(kind_name(ErrorKind::WriteZero), "WriteZero");
  EXPECT_EQ(kind_description(ErrorKind::Interrupted), "operation interrupted");
  EXPECT_EQ(kind_description(ErrorKind::Other), "other os error");
  EXPECT_EQ(kind_name(ErrorKind::UnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(kind_description(ErrorKind::UnexpectedEof), "unexpected end of file");
}

TEST(IoError, CustomWithMessage) {
  IoError error = IoError::custom(ErrorKind::Other, "failed to get agent info");
  EXPECT_EQ(error.kind(), ErrorKind::Other);
  EXPECT_FALSE(error.os_code());
  EXPECT_EQ(error.display(), "failed to get agent info");
  EXPECT_EQ(error.diagnostic(), R"(Custom { kind: Other, error: "failed to get agent info" })");
}

TEST(IoError, QuoteInMessageIsEscapedOnlyInDiagnostic) {
  IoError error = IoError::custom(ErrorKind::Other, "bad \"path\"\n");
  EXPECT_EQ(error.display(), "bad \"path\"\n");
  // In this raw literal the \n is a backslash and a letter, so diagnostic() must have escaped the
  // line break that display() returns unchanged.
  EXPECT_EQ(error.diagnostic(), R"(Custom { kind: Other, error: "bad \"path\"\n" })");
}

TEST(IoError, CustomWithWrappedError) {
  // The payload holds two texts. The first is what display() returns; the second goes into
  // diagnostic() exactly as given, with no quotes or escapes added, unlike a plain message.
  IoError error =
      IoError::custom(ErrorKind::InvalidData,
                      ErrorPayload{"missing field `path`", R"(Error("missing field `path`", line: 0, column: 0))"});
  EXPECT_EQ(error.display(), "missing field `path`");
  EXPECT_EQ(error.diagnostic(),
            R"(Custom { kind: InvalidData, error: Error("missing field `path`", line: 0, column: 0) })");
}

TEST(IoError, BareKind) {
  IoError error = IoError::bare(ErrorKind::ConnectionRefused);
  // Without a message, display() falls back to the description of the kind and diagnostic() to its
  // name.
  EXPECT_EQ(error.display(), "connection refused");
  EXPECT_EQ(error.diagnostic(), "Kind(ConnectionRefused)");
  EXPECT_EQ(IoError::bare(ErrorKind::UnexpectedEof).diagnostic(), "Kind(UnexpectedEof)");
}

TEST(IoError, OsErrorCarriesSystemText) {
  IoError error = IoError::from_os(2);
  ASSERT_TRUE(error.os_code());
  EXPECT_EQ(*error.os_code(), 2);
  EXPECT_EQ(error.kind(), ErrorKind::NotFound);  // 2 is "not found" on both systems
  const std::string message = os_error_message(2);
  // Stops the test here on an empty text, because back() on an empty string is undefined.
  ASSERT_FALSE(message.empty());
  // The code is appended straight after the text, so a line break or space left at its end would
  // show up in the middle of display().
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), ' ');
  EXPECT_EQ(error.display(), message + " (os error 2)");
  EXPECT_EQ(error.diagnostic(), "Os { code: 2, kind: NotFound, message: \"" + message + "\" }");
}

TEST(IoError, CopiesShareThePayload) {
  IoError error = IoError::custom(ErrorKind::Other, "x");
  IoError copy = error;
  EXPECT_EQ(copy.payload(), error.payload());
  EXPECT_EQ(copy.display(), "x");
}

// One table row: a system code and the kind it must map to. The code is signed, so values with the
// top bit set, such as 0x80090308, are negative here.
struct CodeCase {
  int32_t code;
  ErrorKind kind;
};

// The codes a run's outcome or wording depends on, and codes that must not be
// taken for one of them.
TEST(OsCodeKinds, WindowsCodes) {
  const CodeCase cases[] = {
      {10061, ErrorKind::ConnectionRefused},  // nothing listens: outcome 5
      {2, ErrorKind::NotFound},               // a client program that is not there
      {232, ErrorKind::BrokenPipe},           // a reader of standard output that has gone
      {995, ErrorKind::TimedOut},             // never Interrupted, which would mean "try again"
      {10035, ErrorKind::WouldBlock},
      {0, ErrorKind::Other},
      {6, ErrorKind::Other},
      {10065, ErrorKind::Other},                             // host unreachable is not a refusal
      {static_cast<int32_t>(0x80090308), ErrorKind::Other},  // SEC_E_INVALID_TOKEN
      {static_cast<int32_t>(0x80090322), ErrorKind::Other},  // SEC_E_WRONG_PRINCIPAL
  };
  // All rows share this one check, so the code is printed to tell which row failed.
  for (const CodeCase& c : cases) EXPECT_EQ(kind_for_windows_code(c.code), c.kind) << c.code;
}

TEST(OsCodeKinds, ErrnoCodes) {
  // Rows use the errno names because the numbers behind them differ between systems.
  const CodeCase cases[] = {
      {ECONNREFUSED, ErrorKind::ConnectionRefused},
      {ENOENT, ErrorKind::NotFound},
      {EPIPE, ErrorKind::BrokenPipe},
      // The same value on some systems, two on others: both are one kind.
      {EAGAIN, ErrorKind::WouldBlock},
      {EWOULDBLOCK, ErrorKind::WouldBlock},
      {EINTR, ErrorKind::Interrupted},
      {EHOSTUNREACH, ErrorKind::Other},
      {ENETUNREACH, ErrorKind::Other},
      {ENOMEM, ErrorKind::Other},
      {0, ErrorKind::Other},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(kind_for_errno(c.code), c.kind) << c.code;
}

}  // namespace

}  // namespace qv
