// A reply body taken as its bytes arrive: unframed, gzip-decoded when the
// reply is marked so, and held up to a cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/body_plan.h"
#include "http/chunked_decoder.h"
#include "http/exchange_error.h"
#include "http/gzip_decoder.h"

namespace qv {

class BodyReader {
 public:
  // For a plan of any framing but None; neither the body without its framing nor its
  // gzip expansion may pass max_size bytes.
  BodyReader(const BodyPlan& plan, size_t max_size);

  // Takes the next bytes of the stream; those past the body's end are ignored.
  Status<ExchangeError> feed(std::string_view data);
  // The framing says the body has ended.
  bool complete() const { return complete_; }
  // The stream has ended: the end of a body framed by the close, a body cut
  // short for any other.
  Status<ExchangeError> end_of_stream();
  // The body read; fails where the gzip stream is not complete.
  Result<std::string, ExchangeError> finish();

 private:
  // Counts the unframed bytes against the cap and decodes them into the body.
  Status<ExchangeError> append(std::string_view unframed);

  BodyPlan plan_;
  size_t max_size_;
  uint64_t remaining_;  // of a body framed by its length
  ChunkedDecoder chunked_;
  std::unique_ptr<GzipDecoder> gzip_;
  size_t unframed_size_ = 0;
  bool complete_ = false;
  std::string unframed_;  // the unframed bytes of one feed, reused
  std::string body_;
};

// "error reading a body from connection: " and the cause's display text.
ExchangeError body_read_failure(IoError cause);

}  // namespace qv
