// Incremental gzip decoding of a reply body (RFC 1952), with a size cap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

class GzipDecoder {
 public:
  explicit GzipDecoder(size_t max_output);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next bytes of the body, appending to out. Fails with the
  // decoder's message, or when the output would pass max_output.
  Status<std::string> feed(std::string_view input, std::string& out);
  // The body has ended: fails unless a complete gzip stream was seen (or no
  // bytes at all).
  Status<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv
