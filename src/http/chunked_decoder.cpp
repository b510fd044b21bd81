/*
 * Strips chunked framing with a state machine whose position survives between calls, so a piece
 * may end anywhere, even inside a CRLF. Each chunk goes from its hex size, past blanks or an
 * extension, to its data and closing CRLF, then back to the next size. A size of zero leads to the
 * trailers and the end. Framing is judged byte by byte, while data is copied in runs.
 */
#include "http/chunked_decoder.h"

#include <algorithm>

#include "base/text_util.h"
#include "http/response_head.h"

namespace qv {

Status<std::string> ChunkedDecoder::feed(std::string_view& input, std::string& out) {
  constexpr size_t kMaxLine = 16 * 1024;
  constexpr size_t kMaxTrailers = kMaxHeadSize;
  auto bad = [](const char* message) { return Status<std::string>(fail(std::string(message))); };

  // Ok means that input ran out or that the message ended, so the caller has to ask done(). Bytes
  // after the end stay in input.
  while (!input.empty() && state_ != State::Done) {
    char c = input.front();
    switch (state_) {
      case State::Size: {
        int digit = hex_digit_value(c);
        if (digit >= 0) {
          // Leading zeros never overflow, so the size line has a cap of its own.
          if (++line_bytes_ > kMaxLine) return bad("invalid chunk size line");
          // The multiplication would push out any of the top four bits. Sixteen digits after
          // leading zeros still fit; a seventeenth fails here.
          if (remaining_ >> 60) return bad("invalid chunk size: overflow");
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
          size_has_digit_ = true;
          input.remove_prefix(1);
          continue;
        }
        if (!size_has_digit_) return bad("invalid chunk size line");
        // The byte is not consumed, so SizeSpace judges it.
        state_ = State::SizeSpace;
        continue;
      }
      case State::SizeSpace:
        if (c == ' ' || c == '\t') {
          if (++line_bytes_ > kMaxLine) return bad("invalid chunk size line");
          input.remove_prefix(1);
        } else if (c == ';') {
          state_ = State::Extension;
          line_bytes_ = 0;
          input.remove_prefix(1);
        } else if (c == '\r') {
          state_ = State::SizeLf;
          input.remove_prefix(1);
        } else {
          return bad("invalid chunk size line");
        }
        continue;
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n' || ++line_bytes_ > kMaxLine) {
          return bad("invalid chunk extension");
        }
        input.remove_prefix(1);
        continue;
      case State::SizeLf:
        if (c != '\n') return bad("invalid chunk size line");
        input.remove_prefix(1);
        if (remaining_ == 0) {
          state_ = State::Trailer;
          trailer_line_empty_ = true;
        } else {
          state_ = State::Data;
        }
        continue;
      case State::Data: {
        // The minimum is taken in 64 bits, before the cast can narrow remaining_. With 10 bytes
        // left and 4 at hand, 4 are copied and 6 wait.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, input.size()));
        out.append(input.substr(0, n));
        input.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        continue;
      }
      case State::DataCr:
        if (c != '\r') return bad("invalid chunk body");
        state_ = State::DataLf;
        input.remove_prefix(1);
        continue;
      case State::DataLf:
        if (c != '\n') return bad("invalid chunk body");
        state_ = State::Size;
        // remaining_ is already zero here, so only the digit flag and the line count need a reset.
        size_has_digit_ = false;
        line_bytes_ = 0;
        input.remove_prefix(1);
        continue;
      case State::Trailer:
        // Trailer fields are read and dropped; an empty line ends the message.
        if (++trailer_bytes_ > kMaxTrailers) return bad("chunk trailers are too large");
        input.remove_prefix(1);
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (c == '\n') {
          if (trailer_line_empty_) state_ = State::Done;
          trailer_line_empty_ = true;
        } else {
          trailer_line_empty_ = false;
        }
        continue;
      case State::TrailerLf:
        if (c != '\n') return bad("invalid chunk trailer");
        input.remove_prefix(1);
        if (trailer_line_empty_) {
          state_ = State::Done;
        } else {
          state_ = State::Trailer;
          trailer_line_empty_ = true;
        }
        continue;
      case State::Done: break;
    }
  }
  return Ok{};
}

}  // namespace qv
