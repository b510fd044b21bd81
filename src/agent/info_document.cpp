#include "agent/info_document.h"

#include <charconv>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

namespace {

// Arrays and objects open at once; opening one more fails the read.
constexpr std::size_t kMaxDepth = 127;

// Growing the frame stack or an array moves values; a throwing move would make
// the vectors copy whole subtrees instead.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);

// Builds our tree from the reader's events. The reader itself keeps its nesting
// on the heap, and so does this builder, so no input deepens the call stack.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder() { open_.reserve(kMaxDepth); }

  bool null() { return add(JsonValue{nullptr}); }
  bool boolean(bool v) { return add(JsonValue{v}); }
  bool number_unsigned(json::number_unsigned_t v) { return add(JsonValue{uint64_t{v}}); }

  bool number_integer(json::number_integer_t v) {
    // Only a text with a minus sign arrives here, so 0 was written "-0": that
    // is no negative integer but the double -0.0.
    if (v == 0) return add(JsonValue{-0.0});
    return add(JsonValue{int64_t{v}});
  }

  bool number_float(json::number_float_t v, const std::string& text) {
    // Convert the text again with the exactly rounding standard conversion, so
    // both platforms hold the same double whatever their C library does. Only
    // an underflow is out of range here (the reader already refused overflow):
    // the reader's value, a signed zero, stands.
    double exact = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (ec == std::errc() && end == text.data() + text.size()) v = exact;
    return add(JsonValue{v});
  }

  bool string(std::string& v) { return add(JsonValue{std::move(v)}); }

  bool binary(json::binary_t&) {
    error_ = "binary values do not occur in JSON text";
    return false;
  }

  bool start_object(std::size_t) { return open(JsonValue{JsonValue::Object{}}); }
  bool start_array(std::size_t) { return open(JsonValue{JsonValue::Array{}}); }

  bool key(std::string& name) {
    open_.back().name = std::move(name);
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    error_ = ex.what();
    return false;
  }

  JsonValue take_root() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }

 private:
  struct Frame {
    JsonValue container;
    std::string name;  // member name awaiting its value, in an object
  };

  bool open(JsonValue container) {
    if (open_.size() == kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " arrays and objects";
      return false;
    }
    open_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    JsonValue done = std::move(open_.back().container);
    open_.pop_back();
    return add(std::move(done));
  }

  bool add(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = open_.back();
    if (auto* array = std::get_if<JsonValue::Array>(&top.container.value)) {
      array->push_back(std::move(v));
    } else {
      // A repeated name: the last occurrence wins, the earlier value is dropped.
      std::get<JsonValue::Object>(top.container.value).insert_or_assign(std::move(top.name), std::move(v));
    }
    return true;
  }

  std::vector<Frame> open_;
  JsonValue root_;
  std::string error_;
};

}  // namespace

Result<InfoDocument, std::string> parse_info_document(std::string_view body) {
  // The reader would skip a byte-order mark silently; here it is no whitespace.
  if (body.starts_with("\xEF\xBB\xBF")) return fail(std::string("byte-order mark before the JSON text"));
  // The reader takes a NUL byte for the end of its input and would accept
  // anything after a complete value. JSON allows no raw NUL anywhere.
  if (body.find('\0') != std::string_view::npos) return fail(std::string("NUL byte in the JSON text"));

  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &builder,
                                            nlohmann::json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
  if (!ok) {
    std::string error = builder.take_error();
    return fail(error.empty() ? std::string("malformed JSON text") : std::move(error));
  }
  return builder.take_root();
}

}  // namespace qv
