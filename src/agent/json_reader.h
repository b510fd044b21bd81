// The one JSON reader of the agent's texts (the info document, the settings
// file): strict JSON, told as events, whose failure is a place and a few words why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

// Arrays and objects open at once; opening one more fails the read.
inline constexpr std::size_t kMaxJsonDepth = 127;

// A number by the decoding classes: an integer in 0..UINT64_MAX as uint64_t,
// a negative one down to INT64_MIN as int64_t, every other number (-0 among
// them) as the exactly rounded double. A number beyond a double's range is
// refused; one below it is a signed zero.
using JsonNumber = std::variant<uint64_t, int64_t, double>;

// What the reader found, in the order of the text. Each returns false to stop
// the read, which then fails with the words "stopped": the events know why.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number(const JsonNumber& value) = 0;
  // A string or a member name: the pieces before its last one (a string that
  // holds escapes, or a text read byte by byte, comes in pieces), then the
  // last piece.
  virtual bool string_part(std::string_view piece) = 0;
  virtual bool string(std::string_view last_piece) = 0;
  virtual bool key_part(std::string_view piece) = 0;
  virtual bool key(std::string_view last_piece) = 0;
  virtual bool begin_object() = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
};

// Where the read failed, as a byte offset, and why, in a few words of our own
// that never quote the text.
struct JsonFault {
  std::size_t at = 0;
  std::string what;
  // The text ended before its value did.
  bool ran_out = false;
  // A complete value came first, and then something other than white space.
  bool after_value = false;

  // "at byte N: <what>"
  std::string detail() const;
};

// Reads the whole text as one JSON value and nothing after it but white space
// (no byte-order mark, no comments, at most kMaxJsonDepth nested levels). It
// keeps no copy of the text: a string without escapes comes as one piece of it.
// With `taken`, the text is handed over byte by byte and *taken counts the
// bytes handed over, so that each event knows where in the text it stands (for
// short texts only: it costs a call per byte).
std::optional<JsonFault> read_json(std::string_view text, JsonEvents& events, std::size_t* taken = nullptr);

}  // namespace qv
