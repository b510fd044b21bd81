// The client record decoded from the agent's info document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/info_document.h"
#include "base/result.h"

namespace qv {

struct ClientInfo {
  std::string path;
  std::optional<TextList> args;
};

// A string value that a decoding message quotes is cut to this many
// characters, "…" following the quoted part.
inline constexpr std::size_t kMaxQuotedValueChars = 200;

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
// that does not fit ends decoding with its message, at line 0, column 0. It
// works on its own copy of the document, so a document passed as an rvalue
// gives up its strings instead of having them copied.
Result<ClientInfo, DecodingError> decode_client_info(InfoDocument document);

}  // namespace qv
