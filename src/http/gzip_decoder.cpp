#include "http/gzip_decoder.h"

#include <zlib.h>

#include <cstring>

namespace qv {

struct GzipDecoder::State {
  z_stream stream;
  bool ready = false;
  bool seen_input = false;
  bool member_ended = false;
  size_t max_output = 0;
};

GzipDecoder::GzipDecoder(size_t max_output) : state_(std::make_unique<State>()) {
  std::memset(&state_->stream, 0, sizeof state_->stream);
  state_->max_output = max_output;
  // 16 + MAX_WBITS: the gzip wrapper only, no zlib or raw deflate.
  state_->ready = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->stream);
}

Status<std::string> GzipDecoder::feed(std::string_view input, std::string& out) {
  State& s = *state_;
  if (!s.ready) return fail(std::string("gzip decoder could not be set up"));
  if (input.empty()) return Ok{};
  s.seen_input = true;
  z_stream& z = s.stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  char buffer[16 * 1024];
  while (z.avail_in > 0) {
    if (s.member_ended) {
      // Another member follows (RFC 1952 2.2).
      if (inflateReset(&z) != Z_OK) return fail(std::string("gzip decoder could not be reset"));
      s.member_ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof buffer - z.avail_out;
    // The cap before the decoder's fault: output ahead of a fault may pass the
    // cap within one call or over several, as the body happens to arrive, and
    // the failure must not depend on that.
    if (out.size() + produced > s.max_output) {
      return fail("decoded body is larger than " + std::to_string(s.max_output) + " bytes");
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(std::string(z.msg != nullptr ? z.msg : zError(rc)));
    }
    out.append(buffer, produced);
    if (rc == Z_STREAM_END) s.member_ended = true;
    if (rc == Z_BUF_ERROR && produced == 0) break;
  }
  return Ok{};
}

Status<std::string> GzipDecoder::finish() {
  if (state_->seen_input && !state_->member_ended) return fail(std::string("unexpected end of gzip stream"));
  return Ok{};
}

}  // namespace qv
