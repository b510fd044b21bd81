// The incremental head parser beside the whole one: a head handed over in
// random pieces, each call with all the bytes so far, gives what
// parse_response_head gives for those bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http/response_head.h"

using namespace qv;

using fuzz::require;

namespace {

void require_same(const Result<std::optional<ParsedHead>, std::string>& got,
                  const Result<std::optional<ParsedHead>, std::string>& expected) {
  require(got.ok() == expected.ok());
  if (!expected) {
    require(got.error() == expected.error());
    return;
  }
  require(got.value().has_value() == expected.value().has_value());
  if (!expected.value()) return;
  const ParsedHead& a = *got.value();
  const ParsedHead& b = *expected.value();
  require(a.size == b.size && a.head.status == b.head.status && a.head.headers.size() == b.head.headers.size());
  for (size_t i = 0; i < a.head.headers.size(); ++i) {
    require(a.head.headers[i].name == b.head.headers[i].name && a.head.headers[i].value == b.head.headers[i].value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = data[0] | data[1] << 8;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 2, size - 2);

  ResponseHeadParser parser;
  size_t seen = 0;
  std::vector<std::string_view> pieces = fuzz::random_pieces(reply, seed, 1 + data[0] % 64);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;  // each call brings new bytes, as reads do
    seen += pieces[i].size();
    const std::string_view so_far = reply.substr(0, seen);
    const Result<std::optional<ParsedHead>, std::string> got = parser.parse(so_far);
    // The whole parse costs the size of the bytes so far, so past the first
    // KiB it is asked at every 16th step only, when the parser has an answer,
    // and when the bytes have all come.
    if (so_far.size() > 1024 && i % 16 != 0 && got && !got.value() && i + 1 < pieces.size()) continue;
    const Result<std::optional<ParsedHead>, std::string> expected = parse_response_head(so_far);
    require_same(got, expected);
    if (!expected || expected.value()) break;
  }
  return 0;
}
