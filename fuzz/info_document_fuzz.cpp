// Feeds arbitrary bodies to the info document reader and the record decoder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client_info.h"

using namespace qv;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Walks the tree with an explicit stack and checks what the reader promises:
// bounded nesting, valid UTF-8 everywhere, finite numbers.
void check_tree(const JsonValue& root) {
  std::vector<std::pair<const JsonValue*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (const auto* number = std::get_if<double>(&value->value)) require(std::isfinite(*number));
    if (const auto* text = std::get_if<std::string>(&value->value)) require(valid_utf8(*text));
    if (const auto* array = std::get_if<JsonValue::Array>(&value->value)) {
      require(depth < 127);
      for (const JsonValue& element : *array) pending.emplace_back(&element, depth + 1);
    }
    if (const auto* object = std::get_if<JsonValue::Object>(&value->value)) {
      require(depth < 127);
      for (const auto& [name, member] : *object) {
        require(valid_utf8(name));
        pending.emplace_back(&member, depth + 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Result<InfoDocument, std::string> document = parse_info_document(body);

  // Whitespace after the text never changes whether it reads.
  require(parse_info_document(body + " \t\r\n").ok() == document.ok());

  if (!document) {
    require(!document.error().empty());
    return 0;
  }
  check_tree(*document);

  const InfoDocument copy = *document;
  Result<ClientInfo, DecodingError> info = decode_client_info(copy);
  if (info) {
    require(valid_utf8(info->path));
  } else {
    const DecodingError& error = info.error();
    require(!error.message.empty());
    require(error.display() == error.message);
    const std::string debug = error.debug();
    require(debug.starts_with("Error(\"") && debug.ends_with("\", line: 0, column: 0)"));
  }
  return 0;
}
