/*
 * Checks how the status and headers of a reply decide where its body ends and whether it is gzip
 * data. Each row of the table goes through plan_of, which runs plan_body and turns the plan or its
 * error into short text. Comparing text lets one table cover every kind of framing as well as the
 * failures.
 */
#include "http/body_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {

namespace {

// An error becomes "failed: " plus its message. Otherwise the framing is named, with the byte
// count for Length only, and ", gzip" is added whatever the framing, so even a reply without a
// body can read "none, gzip".
std::string plan_of(uint16_t status, const HttpHeaders& headers) {
  ResponseHead head{status, headers};
  Result<BodyPlan, std::string> plan = plan_body(head);
  if (!plan) return "failed: " + plan.error();
  std::string text;
  switch (plan.value().framing) {
    case BodyFraming::None: text = "none"; break;
    case BodyFraming::Length: text = "length " + std::to_string(plan.value().length); break;
    case BodyFraming::Chunked: text = "chunked"; break;
    case BodyFraming::UntilClose: text = "until close"; break;
  }
  return plan.value().gzip ? text + ", gzip" : text;
}

// RFC 9112 6.3, as the client applies it to replies to GET and POST; gzip is
// recognised by the exact value "gzip" only.
TEST(BodyPlan, DelimitsTheBodyByTheRules) {
  // Exact matching explains some close pairs: "gzip, chunked" in one header is not marked as gzip,
  // while the same codings in two headers are. Lengths are compared as numbers, so "007" gives 7.
  // Repeated lengths pass if they agree, and 5 with 6 fails. A bad length fails the reply even
  // when chunked framing would have made it irrelevant. The 20-digit length is refused although it
  // would fit in an unsigned 64-bit integer.
  struct Case {
    uint16_t status;
    HttpHeaders headers;
    std::string expected;
  } cases[] = {
      {200, {{"content-length", "10"}}, "length 10"},
      {200, {{"content-length", "007"}}, "length 7"},
      {200, {{"content-length", "0"}}, "none"},
      {200, {}, "until close"},
      {404, {{"content-length", "3"}}, "length 3"},
      // No body whatever the headers say.
      {204, {{"content-length", "5"}}, "none"},
      {304, {{"transfer-encoding", "chunked"}}, "none"},
      {101, {}, "none"},
      // transfer-encoding wins over content-length; its last coding decides.
      {200, {{"transfer-encoding", "chunked"}}, "chunked"},
      {200, {{"transfer-encoding", "CHUNKED"}}, "chunked"},
      {200, {{"transfer-encoding", "chunked"}, {"content-length", "5"}}, "chunked"},
      {200, {{"content-length", "5"}, {"transfer-encoding", "chunked"}}, "chunked"},
      {200, {{"transfer-encoding", "gzip, chunked"}}, "chunked"},
      {200, {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}}, "chunked, gzip"},
      {200, {{"transfer-encoding", "chunked, gzip"}}, "until close"},
      {200, {{"transfer-encoding", "gzip"}}, "until close, gzip"},
      {200, {{"transfer-encoding", "identity"}, {"content-length", "4"}}, "until close"},
      // gzip marked exactly, and an empty gzip body has no body at all.
      {200, {{"content-encoding", "gzip"}, {"content-length", "20"}}, "length 20, gzip"},
      {200, {{"content-encoding", "GZIP"}, {"content-length", "20"}}, "length 20"},
      {200, {{"content-encoding", "gzip, identity"}, {"content-length", "20"}}, "length 20"},
      {200, {{"content-encoding", "gzip"}, {"content-length", "0"}}, "none, gzip"},
      {200, {{"content-encoding", "gzip"}, {"transfer-encoding", "chunked"}, {"content-length", "0"}}, "none, gzip"},
      // A length that is not one decimal number, or two that differ.
      {200, {{"content-length", "abc"}}, "failed: invalid HTTP header parsed"},
      {200, {{"content-length", "-1"}}, "failed: invalid HTTP header parsed"},
      {200, {{"content-length", ""}}, "failed: invalid HTTP header parsed"},
      {200, {{"content-length", "1, 1"}}, "failed: invalid HTTP header parsed"},
      {200, {{"content-length", "+5"}}, "failed: invalid HTTP header parsed"},
      {200, {{"content-length", "12345678901234567890"}}, "failed: invalid HTTP header parsed"},
      {200, {{"content-length", "5"}, {"content-length", "6"}}, "failed: invalid HTTP header parsed"},
      {200, {{"content-length", "5"}, {"content-length", "5"}}, "length 5"},
      {200, {{"content-length", "abc"}, {"transfer-encoding", "chunked"}}, "failed: invalid HTTP header parsed"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the status and headers are spelled out to identify the one that
    // failed.
    std::string shown = std::to_string(c.status);
    for (const HttpHeader& h : c.headers) shown += " " + h.name + ": " + h.value + ";";
    EXPECT_EQ(plan_of(c.status, c.headers), c.expected) << shown;
  }
}

}  // namespace

}  // namespace qv
