/*
 * Builds the request text and reads the reply in three steps: the status line and fields become a
 * ParsedHead, plan_body derives from that head how the body ends, and ChunkedDecoder unpacks a
 * body sent in chunks. The head parser and the decoder keep their position in members, so input
 * may be split at any byte. The parser is handed the whole head so far on each call, while the
 * decoder consumes its input view. Field names are lowered during parsing, and the later lookups
 * rely on that.
 */
#include "agent/http_message.h"

#include <algorithm>

namespace {

constexpr std::string_view kInvalidVersion = "invalid HTTP version parsed";
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kInvalidStatus = "invalid HTTP status-code parsed";
constexpr std::string_view kInvalidHeader = "invalid HTTP header parsed";
constexpr std::string_view kTooLarge = "message head is too large";

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case and brings no other byte into the range: '@'
  // becomes '`', just below 'a', and '[' becomes '{', just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Field values and reason phrases: visible ASCII, space, tab and obs-text.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::optional<ParsedHead>, std::string> failure(std::string_view text) {
  return fail(std::string(text));
}

// "HTTP/1.x" as far as it has arrived.
bool version_prefix_ok(std::string_view data) {
  static constexpr std::string_view kPattern = "HTTP/1.";
  size_t n = std::min(data.size(), kPattern.size());
  if (data.substr(0, n) != kPattern.substr(0, n)) return false;
  // The minor version digit is read only once an eighth byte is there. Anything shorter passes as
  // long as it matches the pattern so far, so "HTT" means wait, not fail.
  return data.size() <= kPattern.size() || data[7] == '0' || data[7] == '1';
}

}  // namespace

std::string build_request_head(std::string_view method, const Url& url, const HttpHeaders& headers) {
  std::string head;
  head.append(method).append(" ").append(url.request_target()).append(" HTTP/1.1\r\n");
  for (const HttpHeader& header : headers) head.append(header.name).append(": ").append(header.value).append("\r\n");
  // The second CRLF is the empty line that ends the head, so the head is complete even when
  // headers is empty.
  head.append("host: ").append(url.authority()).append("\r\n\r\n");
  return head;
}

// Names are compared exactly, so a name with an upper-case letter finds nothing in a parsed head.
// The pointer refers into headers and is good only while that vector is unchanged.
const std::string* ResponseHead::find(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

// Looks at every field of that name, not just the first as find does, and compares the value with
// case.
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
      // The skipped line ends count towards the limit too, so a peer sending nothing but empty
      // lines is stopped.
      if (data.size() > kMaxHeadSize) return failure(kTooLarge);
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
  // This has to come before the version check, which would refuse "PRI" with the plain version
  // message. While the bytes so far are a true prefix of the preface, such as "PR", the answer is
  // to wait.
  if (rest.substr(0, preface) == kHttp2Preface.substr(0, preface)) {
    if (rest.size() >= kHttp2Preface.size()) return failure("invalid HTTP version parsed (found HTTP2 preface)");
    return std::optional<ParsedHead>();
  }
  if (!version_prefix_ok(rest)) return failure(kInvalidVersion);

  size_t lf = data.find('\n', scanned_);
  if (lf == std::string_view::npos) {
    // The next call resumes the search for the line end here instead of going over the same bytes
    // again.
    scanned_ = data.size();
    if (data.size() > kMaxHeadSize) return failure(kTooLarge);
    // A version shorter than eight bytes followed by a line end is already wrong.
    if (rest.size() > 8 && rest[8] != ' ') return failure(kInvalidVersion);
    // Bytes 9 to 11 hold the status code, and those that have arrived are judged before the line
    // is complete: "HTTP/1.1 2x" fails at index 10.
    for (size_t i = 9; i < std::min<size_t>(rest.size(), 12); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return failure(kInvalidStatus);
    }
    return std::optional<ParsedHead>();
  }
  size_t end = lf;
  if (end > start_ && data[end - 1] == '\r') --end;
  std::string_view line = data.substr(start_, end - start_);
  if (line.size() < 8) return failure(kInvalidVersion);
  if (line.size() == 8 || line[8] != ' ') return failure(kInvalidVersion);
  // The space at index 8 proves at least nine characters, so substr(9, 3) cannot throw. For
  // "HTTP/1.1 " it yields an empty code, which the size test refuses.
  std::string_view code = line.substr(9, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return failure(kInvalidStatus);
  }
  std::string_view reason = line.substr(12);
  // The reason may be missing altogether, as in "HTTP/1.1 200", but a fourth digit is refused:
  // "2000" leaves "0" here where a space is due.
  if (!reason.empty() && reason[0] != ' ') return failure(kInvalidStatus);
  if (line.find('\r') != std::string_view::npos ||
      !std::all_of(reason.begin(), reason.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
    return failure(kInvalidStatus);
  }
  parsed_.head.status = static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  phase_ = Phase::Fields;
  line_ = scanned_ = lf + 1;
  // The fields may have come in the same piece as the status line, so parsing goes on at once.
  return parse_fields(data);
}

Result<std::optional<ParsedHead>, std::string> ResponseHeadParser::parse_fields(std::string_view data) {
  while (true) {
    size_t lf = data.find('\n', scanned_);
    if (lf == std::string_view::npos) {
      // Judge the partial line now, so a broken head fails before it grows.
      for (size_t i = scanned_; i < data.size() && !name_ended_ && !name_bad_; ++i) {
        char c = data[i];
        // Only the name is judged early. A CR is let through because it may be the first half of a
        // CRLF whose LF is still to come, and a colon with no name before it is refused once the
        // line is complete.
        if (c == ':') {
          name_ended_ = true;
        } else if (!is_token_char(static_cast<unsigned char>(c)) && c != '\r') {
          name_bad_ = true;
        }
      }
      scanned_ = data.size();
      if (data.size() > kMaxHeadSize) return failure(kTooLarge);
      if (name_bad_) return failure(kInvalidHeader);
      return std::optional<ParsedHead>();
    }
    size_t next = lf + 1;
    // data may already hold body bytes behind the head, so the limit is applied to the offset
    // after this line and not to data.size(). That offset also covers the status line and any
    // empty lines before it.
    if (next > kMaxHeadSize) return failure(kTooLarge);
    size_t end = lf;
    if (end > line_ && data[end - 1] == '\r') --end;
    std::string_view line = data.substr(line_, end - line_);
    if (line.find('\r') != std::string_view::npos) return failure(kInvalidHeader);
    line_ = scanned_ = next;
    // Both flags describe one partial line. Left set, name_ended_ would let the next partial line
    // go unjudged.
    name_ended_ = name_bad_ = false;
    if (line.empty()) {
      // The body starts at this offset: "HTTP/1.1 200 OK" with its CRLF and the empty line gives
      // 15 + 2 + 2 = 19.
      parsed_.size = next;
      return std::optional<ParsedHead>(std::move(parsed_));
    }
    // Tested after the empty line, so exactly kMaxHeaderCount fields pass and one more fails.
    if (parsed_.head.headers.size() == kMaxHeaderCount) return failure(kTooLarge);
    size_t colon = line.find(':');
    // A continuation line that starts with a space fails as well, either here for want of a colon
    // or below because a space is no token character.
    if (colon == 0 || colon == std::string_view::npos) return failure(kInvalidHeader);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }) ||
        !std::all_of(value.begin(), value.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
      return failure(kInvalidHeader);
    }
    HttpHeader header{std::string(name), std::string(trim(value))};
    for (char& c : header.name) c = ascii_lower(c);
    parsed_.head.headers.push_back(std::move(header));
  }
}

Result<BodyPlan, std::string> plan_body(const ResponseHead& head) {
  BodyPlan plan;
  // Marked gzip only by a header value that is exactly "gzip"; "GZIP" and
  // lists such as "gzip, chunked" are left as they are.
  plan.gzip = head.has_value("content-encoding", "gzip") || head.has_value("transfer-encoding", "gzip");
  // These statuses carry no body, so framing stays None and a content-length is not even checked.
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) return plan;

  bool has_transfer_encoding = false;
  std::string_view last_coding;
  for (const HttpHeader& header : head.headers) {
    if (header.name != "transfer-encoding") continue;
    has_transfer_encoding = true;
    std::string_view value = header.value;
    size_t comma = value.rfind(',');
    std::string_view coding = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    // The last coding named across all fields decides: "gzip, chunked" gives "chunked". An empty
    // final element keeps what an earlier field set.
    if (!coding.empty()) last_coding = coding;
  }
  std::optional<uint64_t> length;
  for (const HttpHeader& header : head.headers) {
    if (header.name != "content-length") continue;
    const std::string& value = header.value;
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so std::stoull cannot
    // throw for range. This check applies even when transfer-encoding will decide the framing.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(std::string(kInvalidHeader));
    }
    uint64_t n = std::stoull(value);
    // Differing lengths leave the body's end unknown: a malformed reply.
    if (length && *length != n) return fail(std::string(kInvalidHeader));
    length = n;
  }

  // Comes before the transfer-encoding choice, so a gzip reply with length "0" has no body even if
  // it also names chunked.
  if (plan.gzip && head.has_value("content-length", "0")) {
    plan.framing = BodyFraming::None;
    return plan;
  }
  if (has_transfer_encoding) {
    plan.framing = iequals(last_coding, "chunked") ? BodyFraming::Chunked : BodyFraming::UntilClose;
  } else if (length) {
    plan.framing = *length == 0 ? BodyFraming::None : BodyFraming::Length;
    plan.length = *length;
  } else {
    plan.framing = BodyFraming::UntilClose;
  }
  return plan;
}

// Bytes after the end of the message stay in input. A successful return does not mean the message
// is complete; done() tells that.
Status<std::string> ChunkedDecoder::feed(std::string_view& input, std::string& out) {
  constexpr size_t kMaxLine = 16 * 1024;
  constexpr size_t kMaxTrailers = kMaxHeadSize;
  auto bad = [](const char* text) { return Status<std::string>(fail(std::string(text))); };

  while (!input.empty() && state_ != State::Done) {
    char c = input.front();
    switch (state_) {
      case State::Size: {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit >= 0) {
          // Leading zeros never overflow, so the size line has a cap of its own.
          if (++line_bytes_ > kMaxLine) return bad("invalid chunk size line");
          // If the top four bits are in use, another factor of 16 would push them out. Sixteen
          // significant digits therefore fit and a seventeenth fails.
          if (remaining_ >> 60) return bad("invalid chunk size: overflow");
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
          size_has_digit_ = true;
          input.remove_prefix(1);
          continue;
        }
        if (!size_has_digit_) return bad("invalid chunk size line");
        // The byte is not consumed, so SizeSpace judges the same one. A digit after a space is
        // refused there, as in "1 0".
        state_ = State::SizeSpace;
        continue;
      }
      case State::SizeSpace:
        if (c == ' ' || c == '\t') {
          if (++line_bytes_ > kMaxLine) return bad("invalid chunk size line");
          input.remove_prefix(1);
        } else if (c == ';') {
          state_ = State::Extension;
          line_bytes_ = 0;
          input.remove_prefix(1);
        } else if (c == '\r') {
          state_ = State::SizeLf;
          input.remove_prefix(1);
        } else {
          return bad("invalid chunk size line");
        }
        continue;
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n' || ++line_bytes_ > kMaxLine) {
          return bad("invalid chunk extension");
        }
        input.remove_prefix(1);
        continue;
      case State::SizeLf:
        if (c != '\n') return bad("invalid chunk size line");
        input.remove_prefix(1);
        // A size of zero marks the last chunk. Data is thus entered only with bytes to read, so
        // each pass there takes at least one.
        if (remaining_ == 0) {
          state_ = State::Trailer;
          trailer_line_empty_ = true;
        } else {
          state_ = State::Data;
        }
        continue;
      case State::Data: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, input.size()));
        out.append(input.substr(0, n));
        input.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        continue;
      }
      case State::DataCr:
        if (c != '\r') return bad("invalid chunk body");
        state_ = State::DataLf;
        input.remove_prefix(1);
        continue;
      case State::DataLf:
        if (c != '\n') return bad("invalid chunk body");
        state_ = State::Size;
        // remaining_ needs no reset, since Data is left only when it is zero and the next size is
        // built up from that.
        size_has_digit_ = false;
        line_bytes_ = 0;
        input.remove_prefix(1);
        continue;
      case State::Trailer:
        // Trailer fields are read and dropped; an empty line ends the message.
        if (++trailer_bytes_ > kMaxTrailers) return bad("chunk trailers are too large");
        input.remove_prefix(1);
        // A CR leaves trailer_line_empty_ alone, so TrailerLf can still tell an empty line from a
        // field. After "0\r\n", the bytes "\r\n" lead straight to Done.
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (c == '\n') {
          if (trailer_line_empty_) state_ = State::Done;
          trailer_line_empty_ = true;
        } else {
          trailer_line_empty_ = false;
        }
        continue;
      case State::TrailerLf:
        if (c != '\n') return bad("invalid chunk trailer");
        input.remove_prefix(1);
        if (trailer_line_empty_) {
          state_ = State::Done;
        } else {
          state_ = State::Trailer;
          trailer_line_empty_ = true;
        }
        continue;
      case State::Done:
        break;
    }
  }
  return Ok{};
}
