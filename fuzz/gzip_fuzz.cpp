// Feeds arbitrary bodies to the gzip decoder, whole and in random pieces: the
// same bytes out, or the same failure either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/gzip_decoder.h"
#include "http/http_client.h"

using namespace qv;

namespace {

using fuzz::require;

struct Outcome {
  std::string out;
  std::optional<std::string> failure;
};

Outcome decode(const std::vector<std::string_view>& pieces, size_t max_output) {
  GzipDecoder decoder(max_output);
  Outcome outcome;
  for (std::string_view piece : pieces) {
    Status<std::string> status = decoder.feed(piece, outcome.out);
    if (!status) {
      outcome.failure = status.error();
      return outcome;
    }
    require(outcome.out.size() <= max_output);
  }
  if (Status<std::string> status = decoder.finish(); !status) outcome.failure = status.error();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t seed = data[0] | data[1] << 8;
  // Mostly the client's own cap; sometimes a small one, to reach it.
  const size_t max_output = data[2] & 0x80 ? static_cast<size_t>(data[2] & 0x7F) * 64 : kMaxBodySize;
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  const Outcome whole = decode({body}, max_output);
  const Outcome split = decode(fuzz::random_pieces(body, seed, 1 + data[0] % 64), max_output);
  require(whole.failure == split.failure);
  if (whole.failure) {
    require(!whole.failure->empty());
  } else {
    require(whole.out == split.out);
  }
  return 0;
}
