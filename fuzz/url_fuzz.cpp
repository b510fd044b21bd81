// Feeds arbitrary text to the URL parser: "base\nreference", the base parsed
// on its own and the reference (a Location value) resolved against it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

using namespace qv;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The text form of a URL is a URL that reads back as the same text.
void check_text_form(const Url& url) {
  const std::string text = url.text();
  Result<Url, std::string> again = parse_url(text);
  require(again.ok());
  require(again.value().text() == text);
  if (url.is_http()) {
    require(!url.host.empty());
    require(url.request_target().starts_with("/"));
    require(url.path.starts_with("/"));
  }
}

void check_dot_segments(std::string_view path) {
  const std::string once = remove_dot_segments(path);
  require(remove_dot_segments(once) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view base_text = input.substr(0, newline);
  const std::string_view reference = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  check_dot_segments(base_text);
  check_dot_segments(reference);

  Result<Url, std::string> base = parse_url(base_text);
  if (!base) {
    require(!base.error().empty());
    return 0;
  }
  check_text_form(base.value());
  if (newline == std::string_view::npos) return 0;

  Result<Url, std::string> resolved = resolve_url(base.value(), reference);
  if (!resolved) {
    require(!resolved.error().empty());
    return 0;
  }
  check_text_form(resolved.value());
  return 0;
}
