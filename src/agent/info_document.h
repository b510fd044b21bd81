// The agent's info document: the reply body of the info exchange, read strictly as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qv {

// A parsed JSON value. Object members are held once each, ordered by the bytes
// of their names. Copy and destruction recurse; the reader's nesting limit of
// 127 keeps that shallow.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> value;
};

using InfoDocument = JsonValue;

// Reads the whole body strictly as one JSON text (no byte-order mark, at most
// 127 nested arrays and objects, the last of a repeated member name wins). The
// failure carries the reader's message, which reaches no user.
Result<InfoDocument, std::string> parse_info_document(std::string_view body);

}  // namespace qv
