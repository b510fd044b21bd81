// HTTP/1.1 message framing: the request head we write and the reply we read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/url.h"
#include "base/result.h"

struct HttpHeader {
  std::string name;  // lower case
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

inline constexpr size_t kMaxHeadSize = 64 * 1024;
inline constexpr size_t kMaxHeaderCount = 100;
inline constexpr size_t kMaxBodySize = 32 * 1024 * 1024;

// Request line, the headers in their order, "host" last, the empty line.
// No body follows, so no framing header is written.
std::string build_request_head(std::string_view method, const Url& url, const HttpHeaders& headers);

struct ResponseHead {
  uint16_t status = 0;
  HttpHeaders headers;

  // The first value of a header, by lower-case name.
  const std::string* find(std::string_view name) const;
  bool has_value(std::string_view name, std::string_view value) const;
};

struct ParsedHead {
  ResponseHead head;
  size_t size = 0;  // bytes of the head, including the empty line
};

// Parses a reply head from the start of data: nothing while it is incomplete,
// else the head. Fails with "invalid HTTP version parsed", "... (found HTTP2
// preface)", "invalid HTTP status-code parsed", "invalid HTTP header parsed" or
// "message head is too large".
Result<std::optional<ParsedHead>, std::string> parse_response_head(std::string_view data);

// The same parse for a head that arrives in pieces. Each call passes the head's
// bytes so far (those of the call before and what came since) and gets what
// parse_response_head would give for them, but only the new bytes are looked
// at, so the cost stays linear in the size of the head however it is split.
// After a failure or a complete head, a new parser starts the next head.
class ResponseHeadParser {
 public:
  Result<std::optional<ParsedHead>, std::string> parse(std::string_view data);

 private:
  enum class Phase { Leading, StatusLine, Fields };
  Result<std::optional<ParsedHead>, std::string> parse_status_line(std::string_view data);
  Result<std::optional<ParsedHead>, std::string> parse_fields(std::string_view data);

  Phase phase_ = Phase::Leading;
  size_t start_ = 0;    // the status line's first byte, after any empty lines
  size_t line_ = 0;     // the first byte of the line being read
  size_t scanned_ = 0;  // where the search for the end of that line goes on
  bool name_ended_ = false;  // the partial field line has its colon
  bool name_bad_ = false;    // its name holds a byte no name may hold
  ParsedHead parsed_;
};

enum class BodyFraming { None, Length, Chunked, UntilClose };

struct BodyPlan {
  BodyFraming framing = BodyFraming::None;
  uint64_t length = 0;  // for Length
  bool gzip = false;    // decode the body as gzip
};

// How the body of a reply to GET or POST is delimited. transfer-encoding wins
// over content-length; a content-length that is not one decimal number fails
// with "invalid HTTP header parsed".
Result<BodyPlan, std::string> plan_body(const ResponseHead& head);

// Incremental decoder of the chunked transfer coding, trailers included.
class ChunkedDecoder {
 public:
  // Consumes input up to the end of the message, appending chunk data to out.
  // A framing fault fails with its text.
  Status<std::string> feed(std::string_view& input, std::string& out);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, SizeSpace, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
  State state_ = State::Size;
  uint64_t remaining_ = 0;
  bool size_has_digit_ = false;
  bool trailer_line_empty_ = true;
  size_t line_bytes_ = 0;
  size_t trailer_bytes_ = 0;
};
