// The agent's info document and the client record decoded from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "notify/result.h"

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

struct ClientInfo {
  std::string path;
  std::optional<std::vector<std::string>> args;
};

struct DecodingError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // The message alone (line is always 0 here).
  std::string display() const;
  // Error("<quoted message>", line: L, column: C)
  std::string debug() const;
};

// Selects client, then Install, and decodes it as ClientInfo; the first field
// that does not fit ends decoding with its message, at line 0, column 0.
Result<ClientInfo, DecodingError> decode_client_info(const InfoDocument& document);
