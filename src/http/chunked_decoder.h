// The chunked transfer coding of a reply body (RFC 9112 7.1), decoded as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

class ChunkedDecoder {
 public:
  // Consumes input up to the end of the message, appending chunk data to out.
  // A framing fault fails with its message: "invalid chunk size line", "invalid
  // chunk size: overflow", "invalid chunk extension", "invalid chunk body",
  // "invalid chunk trailer" or "chunk trailers are too large".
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

}  // namespace qv
