/*
 * Turns the bytes of a reply head into a status and a list of fields, resuming where the last call
 * stopped. The parser moves from leading empty lines to the status line to the fields, and one
 * call may pass through all three. Between calls it keeps offsets, not views, so the caller may
 * reallocate its buffer but must pass data starting at the same byte. Partial lines are judged
 * early, so a bad head can fail before its line end arrives.
 */
#include "http/response_head.h"

#include <algorithm>

#include "base/text_util.h"

namespace qv {

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds A-Z onto a-z, so one range covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Field values and reason phrases: visible ASCII, space, tab and obs-text.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

Result<std::optional<ParsedHead>, std::string> malformed(std::string_view message) {
  return fail(std::string(message));
}

// "HTTP/1.x" as far as it has arrived.
bool version_prefix_ok(std::string_view data) {
  static constexpr std::string_view kPattern = "HTTP/1.";
  size_t n = std::min(data.size(), kPattern.size());
  if (data.substr(0, n) != kPattern.substr(0, n)) return false;
  // The size test comes first, so data[7] is read only when it exists. "HTT" passes as a prefix;
  // "HTTP/1.2" does not.
  return data.size() <= kPattern.size() || data[7] == '0' || data[7] == '1';
}

}  // namespace

const std::string* ResponseHead::find(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

// Looks at every field of that name, where find stops at the first. The whole value must match,
// case included: "gzip, br" does not count as "gzip".
bool ResponseHead::has_value(std::string_view name, std::string_view value) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return h.name == name && h.value == value; });
}

Result<std::optional<ParsedHead>, std::string> parse_response_head(std::string_view data) {
  return ResponseHeadParser().parse(data);
}

// Each line of a head ends in CRLF or, tolerated, a bare LF; a CR anywhere else
// in a line makes it bad.
Result<std::optional<ParsedHead>, std::string> ResponseHeadParser::parse(std::string_view data) {
  if (phase_ == Phase::Leading) {
    // Empty lines before the status line are skipped (RFC 9112 2.2).
    while (start_ < data.size() && (data[start_] == '\r' || data[start_] == '\n')) ++start_;
    if (start_ == data.size()) {
      if (data.size() > kMaxHeadSize) return malformed(kHeadTooLarge);
      return std::optional<ParsedHead>();
    }
    phase_ = Phase::StatusLine;
    line_ = scanned_ = start_;
  }
  if (phase_ == Phase::StatusLine) return parse_status_line(data);
  return parse_fields(data);
}

Result<std::optional<ParsedHead>, std::string> ResponseHeadParser::parse_status_line(std::string_view data) {
  // These look at no more than the first 24 bytes, so they are redone on every call.
  std::string_view rest = data.substr(start_);
  size_t preface = std::min(rest.size(), kHttp2Preface.size());
  // This has to precede the version check, which would reject the first "P". While the bytes still
  // match the preface the answer is "incomplete"; once one differs, the version check fails them.
  if (rest.substr(0, preface) == kHttp2Preface.substr(0, preface)) {
    if (rest.size() >= kHttp2Preface.size()) return malformed("invalid HTTP version parsed (found HTTP2 preface)");
    return std::optional<ParsedHead>();
  }
  if (!version_prefix_ok(rest)) return malformed(kInvalidVersion);

  size_t lf = data.find('\n', scanned_);
  if (lf == std::string_view::npos) {
    scanned_ = data.size();
    if (data.size() > kMaxHeadSize) return malformed(kHeadTooLarge);
    // A version shorter than eight bytes followed by a line end is already wrong.
    if (rest.size() > 8 && rest[8] != ' ') return malformed(kInvalidVersion);
    // Checks such digits of the code as have arrived: "HTTP/1.1 2" waits for more, "HTTP/1.1 2x"
    // fails at once.
    for (size_t i = 9; i < std::min<size_t>(rest.size(), 12); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return malformed(kInvalidStatus);
    }
    return std::optional<ParsedHead>();
  }
  size_t end = lf;
  if (end > start_ && data[end - 1] == '\r') --end;
  std::string_view line = data.substr(start_, end - start_);
  if (line.size() < 8) return malformed(kInvalidVersion);
  if (line.size() == 8 || line[8] != ' ') return malformed(kInvalidVersion);
  // The line has at least nine bytes here, so substr cannot throw; a short code just gives a
  // shorter view.
  std::string_view code = line.substr(9, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return malformed(kInvalidStatus);
  }
  std::string_view reason = line.substr(12);
  // The reason may be missing altogether, but a fourth digit, as in "2000", is an error. The text
  // is checked and then dropped.
  if (!reason.empty() && reason[0] != ' ') return malformed(kInvalidStatus);
  if (line.find('\r') != std::string_view::npos ||
      !std::all_of(reason.begin(), reason.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
    return malformed(kInvalidStatus);
  }
  parsed_.head.status = static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  phase_ = Phase::Fields;
  line_ = scanned_ = lf + 1;
  return parse_fields(data);
}

Result<std::optional<ParsedHead>, std::string> ResponseHeadParser::parse_fields(std::string_view data) {
  while (true) {
    size_t lf = data.find('\n', scanned_);
    if (lf == std::string_view::npos) {
      // Judge the partial line now, so a broken head fails before it grows.
      for (size_t i = scanned_; i < data.size() && !name_ended_ && !name_bad_; ++i) {
        char c = data[i];
        if (c == ':') {
          name_ended_ = true;
        } else if (!is_token_char(static_cast<unsigned char>(c)) && c != '\r') {
          // A CR is let through because it may begin the line end; the full line is judged once
          // its LF is here.
          name_bad_ = true;
        }
      }
      scanned_ = data.size();
      if (data.size() > kMaxHeadSize) return malformed(kHeadTooLarge);
      if (name_bad_) return malformed(kInvalidHeader);
      return std::optional<ParsedHead>();
    }
    size_t next = lf + 1;
    // Counts only up to this line end, so body bytes that came along do not use up the limit. A
    // head of exactly kMaxHeadSize bytes passes.
    if (next > kMaxHeadSize) return malformed(kHeadTooLarge);
    size_t end = lf;
    if (end > line_ && data[end - 1] == '\r') --end;
    std::string_view line = data.substr(line_, end - line_);
    if (line.find('\r') != std::string_view::npos) return malformed(kInvalidHeader);
    line_ = scanned_ = next;
    name_ended_ = name_bad_ = false;
    if (line.empty()) {
      // The offset just past the empty line, counted from the start of data and so including
      // skipped leading lines. The caller finds the body, or the next head, there.
      parsed_.size = next;
      return std::optional<ParsedHead>(std::move(parsed_));
    }
    // Tested after the empty line, so a head with exactly kMaxHeaderCount fields still completes.
    if (parsed_.head.headers.size() == kMaxHeaderCount) return malformed(kHeadTooLarge);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return malformed(kInvalidHeader);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Blanks are not token characters, so a space before the colon and a folded continuation line
    // both fail here.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }) ||
        !std::all_of(value.begin(), value.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
      return malformed(kInvalidHeader);
    }
    // Names are lowered because find and has_value compare them exactly. Repeated fields stay
    // separate entries in the order they came.
    HttpHeader header{to_ascii_lower(name), std::string(trim_blanks(value))};
    parsed_.head.headers.push_back(std::move(header));
  }
}

}  // namespace qv
