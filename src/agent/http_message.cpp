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
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Field values and reason phrases: visible ASCII, space, tab and obs-text.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each line of a head ends in CRLF or, tolerated, a bare LF.
struct LineReader {
  std::string_view data;
  size_t pos = 0;

  // The next line without its ending, or nothing when the ending has not arrived.
  // A CR not followed by LF is reported as bad.
  std::optional<std::string_view> next(bool& bad) {
    size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    size_t end = lf;
    if (end > pos && data[end - 1] == '\r') --end;
    std::string_view line = data.substr(pos, end - pos);
    bad = line.find('\r') != std::string_view::npos;
    pos = lf + 1;
    return line;
  }
};

Result<std::optional<ParsedHead>, std::string> failure(std::string_view text) {
  return fail(std::string(text));
}

// "HTTP/1.x" as far as it has arrived.
bool version_prefix_ok(std::string_view data) {
  static constexpr std::string_view kPattern = "HTTP/1.";
  size_t n = std::min(data.size(), kPattern.size());
  if (data.substr(0, n) != kPattern.substr(0, n)) return false;
  return data.size() <= kPattern.size() || data[7] == '0' || data[7] == '1';
}

}  // namespace

std::string build_request_head(std::string_view method, const Url& url, const HttpHeaders& headers) {
  std::string head;
  head.append(method).append(" ").append(url.request_target()).append(" HTTP/1.1\r\n");
  for (const HttpHeader& header : headers) head.append(header.name).append(": ").append(header.value).append("\r\n");
  head.append("host: ").append(url.authority()).append("\r\n\r\n");
  return head;
}

const std::string* ResponseHead::find(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

bool ResponseHead::has_value(std::string_view name, std::string_view value) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return h.name == name && h.value == value; });
}

Result<std::optional<ParsedHead>, std::string> parse_response_head(std::string_view data) {
  // Empty lines before the status line are skipped (RFC 9112 2.2).
  size_t start = 0;
  while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) ++start;
  std::string_view rest = data.substr(start);

  if (rest.substr(0, std::min(rest.size(), kHttp2Preface.size())) ==
      kHttp2Preface.substr(0, std::min(rest.size(), kHttp2Preface.size()))) {
    if (rest.size() >= kHttp2Preface.size()) return failure("invalid HTTP version parsed (found HTTP2 preface)");
    if (!rest.empty()) return std::optional<ParsedHead>();
  }
  if (!version_prefix_ok(rest)) return failure(kInvalidVersion);

  LineReader lines{data, start};
  bool bad = false;
  std::optional<std::string_view> status_line = lines.next(bad);
  if (!status_line) {
    if (data.size() > kMaxHeadSize) return failure(kTooLarge);
    // A version shorter than eight bytes followed by a line end is already wrong.
    if (rest.size() > 8 && rest[8] != ' ') return failure(kInvalidVersion);
    if (rest.size() > 9) {
      for (size_t i = 9; i < std::min<size_t>(rest.size(), 12); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return failure(kInvalidStatus);
      }
    }
    return std::optional<ParsedHead>();
  }
  std::string_view line = *status_line;
  if (line.size() < 8) return failure(kInvalidVersion);
  if (line.size() == 8 || line[8] != ' ') return failure(kInvalidVersion);
  std::string_view code = line.substr(9, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return failure(kInvalidStatus);
  }
  std::string_view reason = line.substr(12);
  if (!reason.empty() && reason[0] != ' ') return failure(kInvalidStatus);
  if (bad || !std::all_of(reason.begin(), reason.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
    return failure(kInvalidStatus);
  }

  ParsedHead parsed;
  parsed.head.status = static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  while (true) {
    std::optional<std::string_view> header_line = lines.next(bad);
    if (!header_line) {
      if (data.size() > kMaxHeadSize) return failure(kTooLarge);
      // Judge the partial line now, so a broken head fails before it grows.
      std::string_view partial = data.substr(lines.pos);
      size_t colon = partial.find(':');
      std::string_view name = partial.substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)) || c == '\r'; })) {
        return failure(kInvalidHeader);
      }
      return std::optional<ParsedHead>();
    }
    if (lines.pos > kMaxHeadSize) return failure(kTooLarge);
    if (bad) return failure(kInvalidHeader);
    if (header_line->empty()) break;
    if (parsed.head.headers.size() == kMaxHeaderCount) return failure(kTooLarge);
    size_t colon = header_line->find(':');
    if (colon == 0 || colon == std::string_view::npos) return failure(kInvalidHeader);
    std::string_view name = header_line->substr(0, colon);
    std::string_view value = header_line->substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }) ||
        !std::all_of(value.begin(), value.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
      return failure(kInvalidHeader);
    }
    HttpHeader header{std::string(name), std::string(trim(value))};
    for (char& c : header.name) c = ascii_lower(c);
    parsed.head.headers.push_back(std::move(header));
  }
  parsed.size = lines.pos;
  return std::optional<ParsedHead>(std::move(parsed));
}

Result<BodyPlan, std::string> plan_body(const ResponseHead& head) {
  BodyPlan plan;
  // Marked gzip only by a header value that is exactly "gzip"; "GZIP" and
  // lists such as "gzip, chunked" are left as they are.
  plan.gzip = head.has_value("content-encoding", "gzip") || head.has_value("transfer-encoding", "gzip");
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) return plan;

  bool has_transfer_encoding = false;
  std::string_view last_coding;
  for (const HttpHeader& header : head.headers) {
    if (header.name != "transfer-encoding") continue;
    has_transfer_encoding = true;
    std::string_view value = header.value;
    size_t comma = value.rfind(',');
    std::string_view coding = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    if (!coding.empty()) last_coding = coding;
  }
  std::optional<uint64_t> length;
  for (const HttpHeader& header : head.headers) {
    if (header.name != "content-length") continue;
    const std::string& value = header.value;
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(std::string(kInvalidHeader));
    }
    uint64_t n = std::stoull(value);
    // Differing lengths leave the body's end unknown: a malformed reply.
    if (length && *length != n) return fail(std::string(kInvalidHeader));
    length = n;
  }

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
          if (remaining_ >> 60) return bad("invalid chunk size: overflow");
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
          size_has_digit_ = true;
          input.remove_prefix(1);
          continue;
        }
        if (!size_has_digit_) return bad("invalid chunk size line");
        state_ = State::SizeSpace;
        continue;
      }
      case State::SizeSpace:
        if (c == ' ' || c == '\t') {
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
        size_has_digit_ = false;
        input.remove_prefix(1);
        continue;
      case State::Trailer:
        // Trailer fields are read and dropped; an empty line ends the message.
        if (++trailer_bytes_ > kMaxTrailers) return bad("chunk trailers are too large");
        input.remove_prefix(1);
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
