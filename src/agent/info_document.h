// The agent's info document: the reply body of the info exchange, read strictly as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qv {

// Texts held in one buffer, so that a list of millions of short ones costs
// little more than their bytes. At most 4 GiB of text in all.
class TextList {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const TextList* list, std::size_t index) : list_(list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const TextList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);

  void push_back(std::string_view text);
  // Room for the texts of a JSON array of that many bytes, so that growing
  // never holds two copies. What is not used costs address space only.
  void reserve(std::size_t text_bytes);
  // Empties the list and keeps its room.
  void clear();
  std::size_t capacity() const { return text_.capacity(); }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  bool operator==(const TextList& other) const = default;
  friend bool operator==(const TextList& list, const std::vector<std::string>& texts);

 private:
  std::string text_;
  std::vector<uint32_t> ends_;  // where each text ends in text_
};

// The two kinds of value held without their contents.
struct JsonSequence {
  bool operator==(const JsonSequence&) const = default;
};
struct JsonMap {
  bool operator==(const JsonMap&) const = default;
};

// One JSON value as decoding sees it: a scalar with its value (an integer in
// 0..UINT64_MAX as uint64_t, a negative one down to INT64_MIN as int64_t,
// every other number as double), an array or object by its kind alone.
using JsonScalar = std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, JsonSequence, JsonMap>;

// A value decoded as an argument list: the value itself and, when it is an
// array, its leading strings and the first element that is not one.
struct JsonArgs {
  JsonScalar value;
  TextList strings;
  std::optional<JsonScalar> stray;
};

// What decoding can look at of the document, and nothing else: the last
// `client` member's last `Install` value (null when there is none), and inside
// it what the object form or the array form examines.
struct InfoDocument {
  JsonScalar record;
  // Object form: the last `path` and `args` members.
  std::optional<JsonScalar> path;
  std::optional<JsonArgs> args;
  // Array form: the number of elements, the first two of them.
  std::size_t elements = 0;
  std::optional<JsonScalar> first;
  std::optional<JsonArgs> second;
};

// Reads the whole body strictly as one JSON text (no byte-order mark, at most
// 127 nested arrays and objects, the last of a repeated member name wins) and
// keeps what decoding needs of it. The failure says where and why, as "at byte
// N: <reason>", for the administrator; it never quotes the body.
Result<InfoDocument, std::string> parse_info_document(std::string_view body);

}  // namespace qv
