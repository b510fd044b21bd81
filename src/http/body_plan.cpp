/*
 * Decides from the status and headers alone how a reply's body ends, before any of it is read. The
 * gzip mark is set first, so plans returned early carry it too. Statuses without a body then leave
 * at once with framing None, their lengths unchecked. For the rest both framing headers are
 * gathered before one is chosen, so a bad content-length fails even where transfer-encoding would
 * win.
 */
#include "http/body_plan.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/text_util.h"

namespace qv {

Result<BodyPlan, std::string> plan_body(const ResponseHead& head) {
  BodyPlan plan;
  // Marked gzip only by a header value that is exactly "gzip"; "GZIP" and
  // lists such as "gzip, chunked" are left as they are.
  plan.gzip = head.has_value("content-encoding", "gzip") || head.has_value("transfer-encoding", "gzip");
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) return plan;

  bool has_transfer_encoding = false;
  std::string_view last_coding;
  for (const HttpHeader& header : head.headers) {
    if (header.name != "transfer-encoding") continue;
    has_transfer_encoding = true;
    std::string_view value = header.value;
    size_t comma = value.rfind(',');
    // Only the final coding counts: "gzip, chunked" yields "chunked".
    std::string_view coding = trim_blanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
    if (!coding.empty()) last_coding = coding;
  }
  std::optional<uint64_t> length;
  for (const HttpHeader& header : head.headers) {
    if (header.name != "content-length") continue;
    const std::string& value = header.value;
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot
    // overflow.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(std::string(kInvalidHeader));
    }
    uint64_t n = std::stoull(value);
    // Differing lengths leave the body's end unknown: a malformed reply.
    if (length && *length != n) return fail(std::string(kInvalidHeader));
    length = n;
  }

  // For gzip a zero length outranks even transfer-encoding.
  if (plan.gzip && head.has_value("content-length", "0")) {
    plan.framing = BodyFraming::None;
    return plan;
  }
  if (has_transfer_encoding) {
    plan.framing = equals_ignoring_ascii_case(last_coding, "chunked") ? BodyFraming::Chunked : BodyFraming::UntilClose;
  } else if (length) {
    plan.framing = *length == 0 ? BodyFraming::None : BodyFraming::Length;
    plan.length = *length;
  } else {
    plan.framing = BodyFraming::UntilClose;
  }
  return plan;
}

}  // namespace qv
