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

#include "agent/json_reader.h"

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

// Keeps what decoding can look at while the reader goes through the text, so
// the document costs the body and the kept strings, not a tree of it. The
// reader keeps its nesting on the heap, and so does this, so no input deepens
// the call stack.
class RecordKeeper final : public JsonEvents {
 public:
  explicit RecordKeeper(std::size_t body_size) : body_size_(body_size) { open_.reserve(kMaxJsonDepth); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number(const JsonNumber& v) override {
    return scalar(std::visit([](auto n) { return JsonScalar(n); }, v));
  }

  bool string_part(std::string_view piece) override {
    pieces_.append(piece);
    return true;
  }

  bool string(std::string_view last_piece) override {
    std::string_view text = last_piece;
    if (!pieces_.empty()) text = pieces_.append(last_piece);
    JsonArgs* args = nullptr;
    const Role role = next_role(args);
    // A string that plays no role is not copied at all, and an argument goes
    // straight into its list.
    if (role == Role::ArgsElement) {
      if (!args->stray) args->strings.push_back(text);
    } else if (role != Role::Ignored && role != Role::Root) {
      keep_as(role, args, std::string(text));
    }
    pieces_.clear();
    return true;
  }

  bool key_part(std::string_view piece) override {
    pieces_.append(piece);
    return true;
  }

  bool key(std::string_view last_piece) override {
    std::string_view name = last_piece;
    if (!pieces_.empty()) name = pieces_.append(last_piece);
    Frame& top = open_.back();
    top.next = Role::Ignored;
    if (top.role == Role::Root && name == "client") top.next = Role::Client;
    if (top.role == Role::Client && name == "Install") top.next = Role::Install;
    if (top.role == Role::Install && name == "path") top.next = Role::Path;
    if (top.role == Role::Install && name == "args") top.next = Role::Args;
    pieces_.clear();
    return true;
  }

  bool begin_object() override { return open(JsonMap{}); }
  bool begin_array() override { return open(JsonSequence{}); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  InfoDocument take_document() { return std::move(document_); }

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
    keep_as(role, args, std::move(value));
    return role;
  }

  void keep_as(Role role, JsonArgs* args, JsonScalar value) {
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
  }

  bool scalar(JsonScalar value) {
    keep(std::move(value));
    return true;
  }

  // The reader refuses the level beyond kMaxJsonDepth before it is opened.
  bool open(JsonScalar kind) {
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
  std::string pieces_;  // the pieces of a string or name so far
};

}  // namespace

Result<InfoDocument, std::string> parse_info_document(std::string_view body) {
  // Kept texts are indexed by 32-bit offsets.
  if (body.size() > std::numeric_limits<uint32_t>::max()) return fail(std::string("JSON text larger than 4 GiB"));
  RecordKeeper keeper(body.size());
  if (std::optional<JsonFault> fault = read_json(body, keeper)) return fail(fault->detail());
  return keeper.take_document();
}

}  // namespace qv
