// The head of a reply: its parser, incremental and whole, and its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/headers.h"

namespace qv {

inline constexpr size_t kMaxHeadSize = 64 * 1024;
inline constexpr size_t kMaxHeaderCount = 100;

// The messages of a malformed head.
inline constexpr std::string_view kInvalidVersion = "invalid HTTP version parsed";
inline constexpr std::string_view kInvalidStatus = "invalid HTTP status-code parsed";
inline constexpr std::string_view kInvalidHeader = "invalid HTTP header parsed";
inline constexpr std::string_view kHeadTooLarge = "message head is too large";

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
  size_t start_ = 0;         // the status line's first byte, after any empty lines
  size_t line_ = 0;          // the first byte of the line being read
  size_t scanned_ = 0;       // where the search for the end of that line goes on
  bool name_ended_ = false;  // the partial field line has its colon
  bool name_bad_ = false;    // its name holds a byte no name may hold
  ParsedHead parsed_;
};

}  // namespace qv
