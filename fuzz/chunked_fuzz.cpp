// Feeds arbitrary bodies to the chunked decoder, whole and in random pieces:
// the same bytes out, the same end of message and the same failure either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/chunked_decoder.h"

using namespace qv;

namespace {

using fuzz::require;

struct Outcome {
  std::string out;
  std::optional<std::string> failure;
  bool done = false;
  size_t consumed = 0;  // bytes taken before the end or the fault

  bool operator==(const Outcome&) const = default;
};

Outcome decode(std::string_view body, const std::vector<std::string_view>& pieces) {
  ChunkedDecoder decoder;
  Outcome outcome;
  for (std::string_view piece : pieces) {
    const size_t before = piece.size();
    Status<std::string> status = decoder.feed(piece, outcome.out);
    outcome.consumed += before - piece.size();
    if (!status) {
      outcome.failure = status.error();
      break;
    }
    if (decoder.done()) break;
    // Without a fault or the end, a piece is taken whole.
    require(piece.empty());
  }
  outcome.done = decoder.done();
  require(outcome.consumed <= body.size());
  require(outcome.out.size() <= outcome.consumed);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = data[0] | data[1] << 8;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome whole = decode(body, {body});
  const Outcome split = decode(body, fuzz::random_pieces(body, seed, 1 + data[0] % 32));
  require(whole == split);
  if (whole.failure) require(!whole.failure->empty() && !whole.done);
  return 0;
}
