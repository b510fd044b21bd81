#include "http/http_client.h"

#include <algorithm>
#include <vector>

#include "http/chunked_decoder.h"
#include "http/gzip_decoder.h"
#include "http/request_head.h"

namespace qv {

namespace {

ExchangeError at_url(std::string failure, const Url& url, std::optional<IoError> cause = std::nullopt) {
  return ExchangeError{std::move(failure), url.text(), std::move(cause)};
}

ExchangeError without_url(std::string failure, std::optional<IoError> cause = std::nullopt) {
  return ExchangeError{std::move(failure), std::nullopt, std::move(cause)};
}

std::string head_timeout(Clock::duration limit) { return "no reply head within " + limit_text(limit); }

ExchangeError head_timed_out(const Url& url, Clock::duration limit) {
  return with_detail(at_url("timed out", url), head_timeout(limit));
}

// The failure before the reply head; a timeout is the head's limit.
ExchangeError connection_failure(const StreamError& error, const Url& url, Clock::duration limit) {
  if (error.timed_out()) return head_timed_out(url, limit);
  return at_url("connection error: " + error.error().display(), url, error.error());
}

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string endpoint_host(const Url& url) {
  const std::string& host = url.host;
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string limit_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

HttpClient::HttpClient(std::unique_ptr<Connector> connector, HttpTimeouts timeouts)
    : connector_(std::move(connector)), timeouts_(timeouts) {}

Result<HttpResponse, ExchangeError> HttpClient::send(const HttpRequest& request) {
  const Deadline deadline = Clock::now() + timeouts_.head;
  if (!request.url.is_http()) return fail(without_url("URL scheme is not allowed"));
  Url url = request.url;

  std::string method = request.method;
  HttpHeaders own = request.headers;
  std::vector<std::string> requested{url.text()};
  while (true) {
    Result<HttpResponse, ExchangeError> response = send_once(method, url, own, deadline);
    if (!response || !is_redirect(response.value().status())) return response;

    const std::string* location = response.value().head().find("location");
    if (location == nullptr) return response;
    Result<Url, std::string> target = resolve_url(url, *location);
    if (!target || !target.value().is_http()) return response;

    uint16_t status = response.value().status();
    // The URLs in the details go without user name and password.
    if (requested.size() >= kMaxRequestedUrls) {
      return fail(with_detail(at_url("Too many redirects", url),
                              "too many redirects: " + std::to_string(requested.size()) + " in a row, the last from " +
                                  url.referer_text(),
                              status));
    }
    if (std::find(requested.begin(), requested.end(), target.value().text()) != requested.end()) {
      return fail(with_detail(at_url("Infinite redirect loop", url),
                              "redirect loop: " + url.referer_text() + " redirects to " +
                                  target.value().referer_text() + ", asked for before",
                              status));
    }

    if (status == 301 || status == 302 || status == 303) method = "GET";
    // Credentials stay with the origin they were meant for; a change of scheme
    // counts too, so they never travel in the clear after a downgrade.
    bool same_origin = target.value().host == url.host && target.value().port_or_default() == url.port_or_default() &&
                       target.value().scheme == url.scheme;
    std::erase_if(own, [&](const HttpHeader& h) {
      return h.name == "referer" || (!same_origin && h.name == "authorization");
    });
    if (!(url.scheme == "https" && target.value().scheme == "http")) {
      own.push_back(HttpHeader{"referer", url.referer_text()});
    }
    url = std::move(target.value());
    requested.push_back(url.text());
  }
}

Result<HttpResponse, ExchangeError> HttpClient::send_once(std::string_view method, const Url& url,
                                                          const HttpHeaders& own, Deadline deadline) {
  Endpoint endpoint{endpoint_host(url), url.port_or_default(), url.scheme == "https"};
  Result<std::unique_ptr<ByteStream>, ConnectFailure> opened = connector_->open(endpoint, deadline);
  if (!opened) {
    ConnectFailure& failure = opened.error();
    if (failure.stage == ConnectFailure::Stage::TimedOut) return fail(head_timed_out(url, timeouts_.head));
    if (failure.stage == ConnectFailure::Stage::Owner) {
      IoError cause = failure.cause ? failure.cause.value() : IoError::bare(ErrorKind::PermissionDenied);
      return fail(ExchangeError{"the peer does not run as a system service", std::nullopt, cause, true});
    }
    IoError cause = failure.cause ? *failure.cause : IoError::bare(ErrorKind::Other);
    return fail(at_url("error trying to connect: " + cause.display(), url, cause));
  }
  std::unique_ptr<ByteStream> stream = std::move(opened.value());

  // Whatever the agent sends before it has a request is no reply to it.
  char probe[256];
  Result<size_t, StreamError> early = stream->read(probe, sizeof probe, Clock::now());
  if (early && early.value() > 0) return fail(at_url("received unexpected message from connection", url));
  if (!early && !early.error().timed_out()) return fail(connection_failure(early.error(), url, timeouts_.head));

  HttpHeaders headers = own;
  headers.push_back({"user-agent", std::string(kUserAgent)});
  headers.push_back({"accept", "*/*"});
  headers.push_back({"accept-encoding", "gzip"});
  Status<StreamError> written = stream->write_all(build_request_head(method, url, headers), deadline);
  if (!written) return fail(connection_failure(written.error(), url, timeouts_.head));

  // Interim replies (100 Continue, 103 Early Hints) precede the real one. Those
  // done with stay in the buffer until the next read, so a stream of them costs
  // one move of the unread rest per read, not one per reply.
  std::string buffer;
  size_t head_start = 0;
  ResponseHeadParser parser;
  char chunk[8192];
  while (true) {
    Result<std::optional<ParsedHead>, std::string> parsed = parser.parse(std::string_view(buffer).substr(head_start));
    if (!parsed) {
      std::string detail = "malformed reply head: " + parsed.error();
      if (parsed.error() == kHeadTooLarge) {
        // The one text for both limits; the bytes at hand tell which it was.
        detail = buffer.size() - head_start > kMaxHeadSize
                     ? "reply head larger than " + std::to_string(kMaxHeadSize) + " bytes"
                     : "reply head of more than " + std::to_string(kMaxHeaderCount) + " header fields";
      }
      return fail(with_detail(at_url(std::move(parsed.error()), url), std::move(detail)));
    }
    if (std::optional<ParsedHead>& head = parsed.value()) {
      if (head->head.status < 200) {
        head_start += head->size;
        parser = ResponseHeadParser();
        continue;
      }
      Result<BodyPlan, std::string> plan = plan_body(head->head);
      if (!plan) {
        std::string detail = "malformed reply head: " + plan.error();
        return fail(with_detail(at_url(std::move(plan.error()), url), std::move(detail), head->head.status));
      }
      HttpResponse response;
      response.stream_ = std::move(stream);
      response.buffered_ = buffer.substr(head_start + head->size);
      response.head_ = std::move(head->head);
      response.plan_ = plan.value();
      response.url_ = url;
      response.body_timeout_ = timeouts_.body;
      return response;
    }
    buffer.erase(0, head_start);
    head_start = 0;
    // A peer that always has bytes ready never lets a read wait for the
    // deadline, so it is checked before each one.
    if (Clock::now() >= deadline) return fail(head_timed_out(url, timeouts_.head));
    Result<size_t, StreamError> got = stream->read(chunk, sizeof chunk, deadline);
    if (!got) return fail(connection_failure(got.error(), url, timeouts_.head));
    if (got.value() == 0) return fail(at_url("connection closed before message completed", url));
    buffer.append(chunk, got.value());
  }
}

Result<std::string, ExchangeError> HttpResponse::read_body() {
  Result<std::string, ExchangeError> body = read_framed_body();
  if (!body) body.error().status = status();
  return body;
}

Result<std::string, ExchangeError> HttpResponse::read_framed_body() {
  auto timed_out = [this] {
    return with_detail(without_url("timed out"), "reply body not complete within " + limit_text(body_timeout_));
  };
  const Deadline deadline = Clock::now() + body_timeout_;
  std::string body;
  if (plan_.framing == BodyFraming::None || !stream_) return body;

  std::unique_ptr<GzipDecoder> gzip;
  if (plan_.gzip) gzip = std::make_unique<GzipDecoder>(kMaxBodySize);
  // Room for the whole body at once, so that growing never holds two copies
  // of it; where the size is not known, the cap: room not used costs address
  // space, not memory.
  const bool known = plan_.framing == BodyFraming::Length && !gzip;
  body.reserve(static_cast<size_t>(std::min<uint64_t>(known ? plan_.length : kMaxBodySize, kMaxBodySize)));
  ChunkedDecoder chunked;
  uint64_t remaining = plan_.length;
  size_t raw_size = 0;
  bool complete = false;
  std::string raw;

  // Takes the framed body bytes out of data and decodes them.
  auto consume = [&](std::string_view data) -> Status<ExchangeError> {
    raw.clear();
    switch (plan_.framing) {
      case BodyFraming::Length: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, data.size()));
        raw.assign(data.substr(0, n));
        remaining -= n;
        complete = remaining == 0;
        break;
      }
      case BodyFraming::Chunked: {
        Status<std::string> fed = chunked.feed(data, raw);
        if (!fed) {
          IoError cause = IoError::custom(ErrorKind::InvalidData, std::move(fed.error()));
          return fail(without_url("error reading a body from connection: " + cause.display(), cause));
        }
        complete = chunked.done();
        break;
      }
      case BodyFraming::UntilClose: raw.assign(data); break;
      case BodyFraming::None: complete = true; break;
    }
    raw_size += raw.size();
    if (raw_size > kMaxBodySize) {
      return fail(without_url("reply body is larger than " + std::to_string(kMaxBodySize) + " bytes"));
    }
    if (gzip) {
      Status<std::string> decoded = gzip->feed(raw, body);
      if (!decoded) return fail(without_url(std::move(decoded.error())));
    } else {
      body += raw;
    }
    return Ok{};
  };

  if (Status<ExchangeError> consumed = consume(buffered_); !consumed) return propagate(consumed);
  buffered_.clear();
  char chunk[16 * 1024];
  while (!complete) {
    if (Clock::now() >= deadline) return fail(timed_out());
    Result<size_t, StreamError> got = stream_->read(chunk, sizeof chunk, deadline);
    if (!got) {
      if (got.error().timed_out()) return fail(timed_out());
      const IoError& cause = got.error().error();
      return fail(without_url("error reading a body from connection: " + cause.display(), cause));
    }
    if (got.value() == 0) {
      if (plan_.framing == BodyFraming::UntilClose) break;
      IoError cause = IoError::custom(ErrorKind::UnexpectedEof, "end of file before message length reached");
      return fail(without_url("error reading a body from connection: " + cause.display(), cause));
    }
    if (Status<ExchangeError> consumed = consume(std::string_view(chunk, got.value())); !consumed)
      return propagate(consumed);
  }
  stream_.reset();
  if (gzip) {
    if (Status<std::string> finished = gzip->finish(); !finished) return fail(without_url(std::move(finished.error())));
  }
  return body;
}

}  // namespace qv
