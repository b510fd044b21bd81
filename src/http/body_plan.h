// How the body of a reply is delimited and encoded.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "http/response_head.h"

namespace qv {

enum class BodyFraming { None, Length, Chunked, UntilClose };

struct BodyPlan {
  BodyFraming framing = BodyFraming::None;
  uint64_t length = 0;  // for Length
  bool gzip = false;    // decode the body as gzip
};

// How the body of a reply to GET or POST is delimited. transfer-encoding wins
// over content-length; a content-length that is not one decimal number, or
// two that differ, fail with "invalid HTTP header parsed".
Result<BodyPlan, std::string> plan_body(const ResponseHead& head);

}  // namespace qv
