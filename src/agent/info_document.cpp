#include "agent/info_document.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text_util.h"

namespace qv {

TextList::TextList(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) push_back(text);
}

void TextList::push_back(std::string_view text) {
  text_.append(text);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
}

std::string_view TextList::operator[](std::size_t index) const {
  const std::size_t start = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(start, ends_[index] - start);
}

void TextList::reserve(std::size_t text_bytes) {
  // Each text of a JSON array takes two quotes and a comma of it, at least.
  text_.reserve(text_bytes);
  ends_.reserve(text_bytes / 3 + 1);
}

void TextList::clear() {
  text_.clear();
  ends_.clear();
}

bool operator==(const TextList& list, const std::vector<std::string>& texts) {
  if (list.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (list[i] != texts[i]) return false;
  }
  return true;
}

namespace {

// Arrays and objects open at once; opening one more fails the read.
constexpr std::size_t kMaxDepth = 127;

// As many characters of a message as a decoding message quotes of a value.
constexpr std::size_t kMessageChars = 200;

// A token this long that the reader would refuse is refused before the reader
// starts on it: the reader's failure holds such a token several times over
// (its raw text, a copy for the message, the exception's own), which for one
// as long as the body costs eight times the body.
constexpr std::size_t kLongToken = 4096;

// The first kMessageChars characters of a message, "…" after a longer one; a
// byte that starts no UTF-8 character counts as one.
std::string cut_message(std::string_view message) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < kMessageChars && end < message.size(); ++count) {
    std::optional<DecodedChar> decoded = decode_utf8(message.substr(end), false);
    end += decoded ? decoded->length : 1;
  }
  if (end == message.size()) return std::string(message);
  return std::string(message.substr(0, end)) + "\xE2\x80\xA6";
}

// Where a token that the reader would refuse breaks, and why.
struct TokenFault {
  std::size_t at;
  std::string reason;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool hex4(std::string_view body, std::size_t at, uint32_t& value) {
  if (at + 4 > body.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit_value(body[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

// The string token at `start` (its opening quote) by the reader's own rules:
// where it ends, or why the reader would refuse it.
std::variant<std::size_t, TokenFault> check_string(std::string_view body, std::size_t start) {
  std::size_t i = start + 1;
  for (;;) {
    if (i >= body.size()) return TokenFault{i, "invalid string: missing closing quote"};
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) {
      char reason[80];
      std::snprintf(reason, sizeof reason, "invalid string: control character U+%04X must be escaped", c);
      return TokenFault{i, reason};
    }
    if (c >= 0x80) {
      std::optional<DecodedChar> decoded = decode_utf8(body.substr(i), false);
      if (!decoded) return TokenFault{i, "invalid string: ill-formed UTF-8 byte"};
      i += decoded->length;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const char kind = i + 1 < body.size() ? body[i + 1] : '\0';
    if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos && kind != '\0') {
      i += 2;
      continue;
    }
    if (kind != 'u') return TokenFault{i + 1, "invalid string: forbidden character after backslash"};
    uint32_t unit = 0;
    if (!hex4(body, i + 2, unit)) return TokenFault{i + 2, "invalid string: '\\u' must be followed by 4 hex digits"};
    i += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return TokenFault{i, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"};
    }
    if (unit < 0xD800 || unit > 0xDBFF) continue;
    uint32_t low = 0;
    if (!(body.substr(i, 2) == "\\u" && hex4(body, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF)) {
      return TokenFault{i, "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"};
    }
    i += 6;
  }
}

// The number token at `start`: where it ends, or why the reader would refuse
// it (its grammar, or a value beyond a double's range).
std::variant<std::size_t, TokenFault> check_number(std::string_view body, std::size_t start) {
  std::size_t i = start;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    return i - from;
  };
  if (body[i] == '-') ++i;
  const std::size_t integer_start = i;
  const std::size_t integer = i < body.size() && body[i] == '0' ? (++i, 1) : digits();
  if (integer == 0) return TokenFault{i, "invalid number; expected digit after '-'"};
  // The decimal exponent of the first significant digit, saturated far
  // beyond a double's range.
  constexpr int64_t kFar = int64_t{1} << 40;
  int64_t magnitude = body[integer_start] == '0' ? -kFar : static_cast<int64_t>(integer) - 1;
  if (i < body.size() && body[i] == '.') {
    ++i;
    const std::size_t fraction_start = i;
    if (digits() == 0) return TokenFault{i, "invalid number; expected digit after '.'"};
    if (magnitude == -kFar) {
      const std::size_t first = body.find_first_not_of('0', fraction_start);
      if (first < i) magnitude = -static_cast<int64_t>(first - fraction_start) - 1;
    }
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      negative = body[i] == '-';
      ++i;
      if (i >= body.size() || !is_digit(body[i])) {
        return TokenFault{i, "invalid number; expected digit after exponent sign"};
      }
    }
    if (i >= body.size() || !is_digit(body[i])) {
      return TokenFault{i, "invalid number; expected '+', '-', or digit after exponent"};
    }
    int64_t exponent = 0;
    for (; i < body.size() && is_digit(body[i]); ++i) exponent = std::min(exponent * 10 + (body[i] - '0'), kFar);
    if (magnitude != -kFar) magnitude += negative ? -exponent : exponent;
  }
  // From 10^309 on a double overflows and the reader refuses the number
  // (below that, the reader decides).
  if (magnitude > 308) return TokenFault{i, "number overflow"};
  return i;
}

// The body as the reader takes it, byte by byte, through this iterator. Where
// a string or number token starts, the whole token is looked at first; when
// the reader would refuse a long one, the input ends before it, the reader
// stops at once, and the fault is told in a short message of its own.
class BodyInput {
 public:
  explicit BodyInput(std::string_view body) : body_(body), end_(body.size()) {}

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    Iterator(BodyInput* input, std::size_t at) : input_(input), at_(at) {}
    reference operator*() const { return input_->body_[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    // The reader asks before each byte whether the input has ended: that is
    // where a token is looked at.
    bool operator==(const Iterator& other) const { return input_->ended(at_) == input_->ended(other.at_); }

   private:
    BodyInput* input_ = nullptr;
    std::size_t at_ = 0;
  };

  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, body_.size()); }
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  bool ended(std::size_t at) {
    if (at >= end_) return true;
    if (at < checked_) return false;
    checked_ = at + 1;
    const char c = body_[at];
    std::optional<std::variant<std::size_t, TokenFault>> token;
    if (c == '"') token = check_string(body_, at);
    if (c == '-' || is_digit(c)) token = check_number(body_, at);
    if (!token) return false;
    if (const auto* token_end = std::get_if<std::size_t>(&token.value())) {
      checked_ = *token_end;
      return false;
    }
    const TokenFault& broken = std::get<TokenFault>(token.value());
    if (broken.at - at < kLongToken) {
      checked_ = broken.at + 1;  // the reader says it as well, as cheaply
      return false;
    }
    end_ = at;
    fault_ = cut_message("parse error at byte " + std::to_string(broken.at) + ": " + broken.reason + "; last read: '" +
                         std::string(body_.substr(at, kMessageChars)) + "'");
    return true;
  }

  std::string_view body_;
  std::size_t end_;          // where the reader's input ends
  std::size_t checked_ = 0;  // the bytes before it need no look
  std::optional<std::string> fault_;
};

// Keeps what decoding can look at while the reader goes through the text, so
// the document costs the body and the kept strings, not a tree of it. The
// reader keeps its nesting on the heap, and so does this, so no input deepens
// the call stack.
class RecordKeeper {
 public:
  using json = nlohmann::json;

  explicit RecordKeeper(std::size_t body_size) : body_size_(body_size) { open_.reserve(kMaxDepth); }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(uint64_t{v}); }

  bool number_integer(json::number_integer_t v) {
    // Only a text with a minus sign arrives here, so 0 was written "-0": that
    // is no negative integer but the double -0.0.
    if (v == 0) return scalar(-0.0);
    return scalar(int64_t{v});
  }

  bool number_float(json::number_float_t v, const std::string& text) {
    // Convert the text again with the exactly rounding standard conversion, so
    // both platforms hold the same double whatever their C library does. Only
    // an underflow is out of range here (the reader already refused overflow):
    // the reader's value, a signed zero, stands.
    double exact = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (ec == std::errc() && end == text.data() + text.size()) v = exact;
    return scalar(v);
  }

  bool string(std::string& v) { return scalar(std::move(v)); }

  bool binary(json::binary_t&) {
    error_ = "binary values do not occur in JSON text";
    return false;
  }

  bool start_object(std::size_t) { return open(JsonMap{}); }
  bool start_array(std::size_t) { return open(JsonSequence{}); }

  bool key(std::string& name) {
    Frame& top = open_.back();
    top.next = Role::Ignored;
    if (top.role == Role::Root && name == "client") top.next = Role::Client;
    if (top.role == Role::Client && name == "Install") top.next = Role::Install;
    if (top.role == Role::Install && name == "path") top.next = Role::Path;
    if (top.role == Role::Install && name == "args") top.next = Role::Args;
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // The reader's message ends with the token it stopped in, which may be as
    // long as the body: only its start is kept.
    error_ = cut_message(ex.what());
    return false;
  }

  InfoDocument take_document() { return std::move(document_); }
  std::string take_error() { return std::move(error_); }

 private:
  // What a value is to decoding, by where it stands. An object of role Root
  // or Client, and an object or array of role Install, are gone into; the
  // rest is only kept, or skipped.
  enum class Role {
    Ignored,
    Root,        // the document
    Client,      // the document's member `client`
    Install,     // its member `Install`: the record
    Path,        // the record's `path`, or element 0 of the array form
    Args,        // the record's `args`, or element 1 of the array form
    ArgsElement  // an element of an array kept as arguments
  };

  struct Frame {
    Role role;
    bool array;
    std::size_t elements = 0;
    Role next = Role::Ignored;  // an object's member whose name came last
    JsonArgs* args = nullptr;   // ArgsElement: the list the elements go to
  };

  // The role of the value that starts now, and the slot an argument list or
  // one of its elements goes to.
  Role next_role(JsonArgs*& args) {
    if (open_.empty()) return Role::Root;
    Frame& top = open_.back();
    if (!top.array) return top.next;
    const std::size_t index = top.elements++;
    if (top.role == Role::Install) {
      document_.elements = top.elements;
      if (index == 0) return Role::Path;
      if (index == 1) return Role::Args;
      return Role::Ignored;
    }
    if (top.role == Role::ArgsElement) {
      args = top.args;
      return Role::ArgsElement;
    }
    return Role::Ignored;
  }

  // The slot a Path or Args value of the current record fills.
  bool array_form() const { return !open_.empty() && open_.back().array; }
  std::optional<JsonScalar>& path_slot() { return array_form() ? document_.first : document_.path; }
  std::optional<JsonArgs>& args_slot() { return array_form() ? document_.second : document_.args; }

  // Every later `client` or `Install` replaces what an earlier one left.
  void begin_record(JsonScalar value) {
    recycle(document_.args);
    recycle(document_.second);
    document_ = InfoDocument{};
    document_.record = std::move(value);
  }

  // A list that a later one replaces leaves its room to the next, so that a
  // body repeating lists sets the room aside once: a list may take as much
  // as the whole body, and doing that again for each would cost in the
  // number of lists times the body's size.
  void recycle(std::optional<JsonArgs>& slot) {
    if (slot && slot->strings.capacity() > spare_.capacity()) spare_ = std::move(slot->strings);
    slot.reset();
  }

  JsonArgs new_args(JsonScalar value) {
    spare_.clear();
    return JsonArgs{std::move(value), std::move(spare_), std::nullopt};
  }

  // Records the value, of any kind, that starts now; the role it plays.
  Role keep(JsonScalar value) {
    JsonArgs* args = nullptr;
    const Role role = next_role(args);
    switch (role) {
      case Role::Client: begin_record(nullptr); break;
      case Role::Install: begin_record(std::move(value)); break;
      case Role::Path: path_slot() = std::move(value); break;
      case Role::Args:
        recycle(args_slot());
        args_slot() = new_args(std::move(value));
        break;
      case Role::ArgsElement:
        if (args->stray) break;
        if (auto* text = std::get_if<std::string>(&value)) {
          args->strings.push_back(*text);
        } else {
          args->stray = std::move(value);
        }
        break;
      case Role::Root:
      case Role::Ignored: break;
    }
    return role;
  }

  bool scalar(JsonScalar value) {
    keep(std::move(value));
    return true;
  }

  bool open(JsonScalar kind) {
    if (open_.size() == kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " arrays and objects";
      return false;
    }
    const bool array = std::holds_alternative<JsonSequence>(kind);
    const Role role = keep(kind);
    Frame frame{Role::Ignored, array};
    if (role == Role::Root && !array) frame.role = Role::Root;
    if (role == Role::Client && !array) frame.role = Role::Client;
    if (role == Role::Install) frame.role = Role::Install;
    if (role == Role::Args && array) {
      frame.role = Role::ArgsElement;
      frame.args = &*args_slot();
      frame.args->strings.reserve(body_size_);
    }
    open_.push_back(frame);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t body_size_;
  TextList spare_;  // the room of a list no longer kept
  std::vector<Frame> open_;
  InfoDocument document_;
  std::string error_;
};

}  // namespace

Result<InfoDocument, std::string> parse_info_document(std::string_view body) {
  // The reader would skip a byte-order mark silently; here it is no whitespace.
  if (body.starts_with("\xEF\xBB\xBF")) return fail(std::string("byte-order mark before the JSON text"));
  // The reader takes a NUL byte for the end of its input and would accept
  // anything after a complete value. JSON allows no raw NUL anywhere.
  if (body.find('\0') != std::string_view::npos) return fail(std::string("NUL byte in the JSON text"));
  // Kept texts are indexed by 32-bit offsets.
  if (body.size() > std::numeric_limits<uint32_t>::max()) return fail(std::string("JSON text larger than 4 GiB"));

  RecordKeeper keeper(body.size());
  BodyInput input(body);
  const bool ok = nlohmann::json::sax_parse(input.begin(), input.end(), &keeper, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    if (input.fault()) return fail(input.fault().value());
    std::string error = keeper.take_error();
    return fail(error.empty() ? std::string("malformed JSON text") : std::move(error));
  }
  return keeper.take_document();
}

}  // namespace qv
