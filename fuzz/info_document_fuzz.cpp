// Feeds arbitrary bodies to the info document reader and the record decoder,
// and compares the reader with a plain reference parse of the same bytes and
// the README's decoding rules: the same verdict, the same path and arguments
// when the record decodes, and a bound on the heap the read takes.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/client_info.h"

using namespace qv;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Decodes each character by hand: the lead byte gives the length and top bits, and each
// continuation byte adds six more. An empty string passes.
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
      // 0xC0 and 0xC1 are left out of this range because they could only start overlong forms of
      // ASCII.
      length = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads up to s[i + length - 1]; a character cut off by
    // the end of the string is refused here.
    if (i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length, this is the least code point that needs that many bytes, so overlong
    // forms fail: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to 0xD800 and fails as a
    // surrogate.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// What the reader promises of every value it keeps: valid UTF-8, finite numbers.
void check_scalar(const JsonScalar& value) {
  // get_if yields null for any other alternative, so a value that is neither a number nor a string
  // passes unchecked.
  if (const auto* number = std::get_if<double>(&value)) require(std::isfinite(*number));
  if (const auto* text = std::get_if<std::string>(&value)) require(valid_utf8(*text));
}

void check_args(const JsonArgs& args) {
  check_scalar(args.value);
  if (args.stray) check_scalar(*args.stray);
  // Only an array holds strings, and a stray element is never one.
  require(args.strings.empty() || std::holds_alternative<JsonSequence>(args.value));
  require(!args.stray || !std::holds_alternative<std::string>(*args.stray));
  for (std::string_view text : args.strings) require(valid_utf8(text));
}

void check_document(const InfoDocument& document) {
  check_scalar(document.record);
  const bool object = std::holds_alternative<JsonMap>(document.record);
  const bool array = std::holds_alternative<JsonSequence>(document.record);
  // The object form keeps members, the array form elements, anything else neither.
  require(object || (!document.path && !document.args));
  require(array || (document.elements == 0 && !document.first && !document.second));
  // The count may exceed what is kept: with three elements, first and second are both set and the
  // third shows only in the count.
  require(document.first.has_value() == (document.elements >= 1));
  require(document.second.has_value() == (document.elements >= 2));
  if (document.path) check_scalar(*document.path);
  if (document.first) check_scalar(*document.first);
  if (document.args) check_args(*document.args);
  if (document.second) check_args(*document.second);
}

// The heap in use and its peak, from the sanitizer's allocation hooks.
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  const std::size_t now = heap_now += size;
  std::size_t peak = heap_peak;
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
void on_free(const volatile void* p) {
  if (p != nullptr) heap_now -= __sanitizer_get_allocated_size(const_cast<const void*>(p));
}

// The README's rules beyond plain JSON: no byte-order mark, at most 127 nested
// levels (plain JSON also has no raw NUL, which the reference would take for
// the end of its input).
struct Rules : nlohmann::json_sax<nlohmann::json> {
  std::size_t depth = 0;
  bool broken = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return --depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool open() {
    broken |= ++depth > 127;
    return true;
  }
};

bool reference_reads(const std::string& body) {
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string::npos) return false;
  Rules rules;
  return nlohmann::json::sax_parse(body, &rules, nlohmann::json::input_format_t::json, true, false) && !rules.broken;
}

// The client record as the reference finds it: the path and arguments of a
// record in object or array form, when it has that shape.
struct Record {
  std::string path;
  std::optional<std::vector<std::string>> args;
};

std::optional<Record> reference_record(const std::string& body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object() || !document.contains("client") || !document["client"].is_object()) return std::nullopt;
  const nlohmann::json& client = document["client"];
  if (!client.contains("Install")) return std::nullopt;
  const nlohmann::json& install = client["Install"];
  const nlohmann::json* path = nullptr;
  const nlohmann::json* args = nullptr;
  if (install.is_object()) {
    if (install.contains("path")) path = &install["path"];
    if (install.contains("args")) args = &install["args"];
  } else if (install.is_array()) {
    if (!install.empty()) path = &install[0];
    if (install.size() > 1) args = &install[1];
  }
  if (path == nullptr || !path->is_string()) return std::nullopt;
  Record record{path->get<std::string>(), std::nullopt};
  if (args != nullptr && args->is_array()) {
    record.args.emplace();
    for (const nlohmann::json& arg : *args) {
      if (!arg.is_string()) return std::nullopt;
      record.args->push_back(arg.get<std::string>());
    }
  }
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::size_t before = heap_now;
  heap_peak = before;
  Result<InfoDocument, std::string> document = parse_info_document(body);
  // The kept strings and the room of one argument list, each at most the
  // body (the list's index a third more), and the reader's own small state.
  require(heap_peak - before <= 4 * size + 256 * 1024);

  require(document.ok() == reference_reads(body));

  // Whitespace after the text never changes whether it reads.
  require(parse_info_document(body + " \t\r\n").ok() == document.ok());

  if (!document) {
    require(!document.error().empty());
    return 0;
  }
  check_document(document.value());

  const InfoDocument copy = document.value();
  Result<ClientInfo, DecodingError> info = decode_client_info(copy);
  if (info) {
    require(valid_utf8(info.value().path));
    const std::optional<Record> record = reference_record(body);
    require(record.has_value() && record->path == info.value().path);
    require(record->args.has_value() == info.value().args.has_value());
    if (record->args) require(*info.value().args == *record->args);
  } else {
    const DecodingError& error = info.error();
    require(!error.message.empty());
    require(error.display() == error.message);
    const std::string debug = error.debug();
    require(debug.starts_with("Error(\"") && debug.ends_with("\", line: 0, column: 0)"));
  }
  return 0;
}
