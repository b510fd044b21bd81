#include "http/body_reader.h"

#include <algorithm>
#include <utility>

namespace qv {

BodyReader::BodyReader(const BodyPlan& plan, size_t max_size)
    : plan_(plan), max_size_(max_size), remaining_(plan.length) {
  if (plan_.gzip) gzip_ = std::make_unique<GzipDecoder>(max_size_);
  // Room for the whole body at once, so that growing never holds two copies
  // of it; where the size is not known, the cap: room not used costs address
  // space, not memory.
  const bool known = plan_.framing == BodyFraming::Length && !gzip_;
  body_.reserve(static_cast<size_t>(std::min<uint64_t>(known ? plan_.length : max_size_, max_size_)));
}

Status<ExchangeError> BodyReader::feed(std::string_view data) {
  unframed_.clear();
  switch (plan_.framing) {
    case BodyFraming::Length: {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
      unframed_.assign(data.substr(0, n));
      remaining_ -= n;
      complete_ = remaining_ == 0;
      break;
    }
    case BodyFraming::Chunked: {
      Status<std::string> fed = chunked_.feed(data, unframed_);
      if (!fed) return fail(body_read_failure(IoError::custom(ErrorKind::InvalidData, std::move(fed.error()))));
      complete_ = chunked_.done();
      break;
    }
    case BodyFraming::UntilClose: unframed_.assign(data); break;
    case BodyFraming::None: complete_ = true; break;
  }
  return append(unframed_);
}

Status<ExchangeError> BodyReader::append(std::string_view unframed) {
  unframed_size_ += unframed.size();
  if (unframed_size_ > max_size_) {
    return fail(ExchangeError::without_url("reply body is larger than " + std::to_string(max_size_) + " bytes"));
  }
  if (!gzip_) {
    body_ += unframed;
    return Ok{};
  }
  Status<std::string> decoded = gzip_->feed(unframed, body_);
  if (!decoded) return fail(ExchangeError::without_url(std::move(decoded.error())));
  return Ok{};
}

Status<ExchangeError> BodyReader::end_of_stream() {
  if (plan_.framing == BodyFraming::UntilClose) {
    complete_ = true;
    return Ok{};
  }
  return fail(
      body_read_failure(IoError::custom(ErrorKind::UnexpectedEof, "end of file before message length reached")));
}

Result<std::string, ExchangeError> BodyReader::finish() {
  if (gzip_) {
    if (Status<std::string> finished = gzip_->finish(); !finished) {
      return fail(ExchangeError::without_url(std::move(finished.error())));
    }
  }
  return std::move(body_);
}

ExchangeError body_read_failure(IoError cause) {
  std::string message = "error reading a body from connection: " + cause.display();
  return ExchangeError::without_url(std::move(message), std::move(cause));
}

}  // namespace qv
