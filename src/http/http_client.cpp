#include "http/http_client.h"

#include <algorithm>
#include <vector>

#include "http/body_reader.h"
#include "http/request_head.h"

namespace qv {

namespace {

constexpr std::string_view kTimedOut = "timed out";

ExchangeError head_timed_out(const Url& url, Clock::duration limit) {
  return ExchangeError::at_url(url.text(), kTimedOut).with_detail("no reply head within " + limit_text(limit));
}

ExchangeError body_timed_out(Clock::duration limit) {
  return ExchangeError::without_url(std::string(kTimedOut))
      .with_detail("reply body not complete within " + limit_text(limit));
}

// The failure before the reply head; a timeout is the head's limit.
ExchangeError connection_failure(const StreamError& error, const Url& url, Clock::duration limit) {
  if (error.timed_out()) return head_timed_out(url, limit);
  return ExchangeError::at_url(url.text(), "connection error: " + error.error().display(), error.error());
}

// A head the reader or the body plan objects to: the objection is the message.
ExchangeError malformed_head(const Url& url, const std::string& objection, std::optional<uint16_t> status) {
  return ExchangeError::at_url(url.text(), objection).with_detail("malformed reply head: " + objection, status);
}

// The final reply head, and the bytes after it that came with it.
struct FinalHead {
  ResponseHead head;
  std::string rest;
};

// Reads up to the end of the final reply head, within the deadline.
Result<FinalHead, ExchangeError> read_final_head(ByteStream& stream, const Url& url, Deadline deadline,
                                                 Clock::duration limit) {
  // Interim replies (100 Continue, 103 Early Hints) precede the real one. Those
  // done with stay in the buffer until the next read, so a stream of them costs
  // one move of the unread rest per read, not one per reply.
  std::string buffer;
  size_t head_start = 0;
  ResponseHeadParser parser;
  char chunk[8192];
  while (true) {
    Result<std::optional<ParsedHead>, std::string> parsed = parser.parse(std::string_view(buffer).substr(head_start));
    if (!parsed && parsed.error() == kHeadTooLarge) {
      // The one message for both limits; the bytes at hand tell which it was.
      std::string detail = buffer.size() - head_start > kMaxHeadSize
                               ? "reply head larger than " + std::to_string(kMaxHeadSize) + " bytes"
                               : "reply head of more than " + std::to_string(kMaxHeaderCount) + " header fields";
      return fail(ExchangeError::at_url(url.text(), kHeadTooLarge).with_detail(std::move(detail)));
    }
    if (!parsed) return fail(malformed_head(url, parsed.error(), std::nullopt));
    if (std::optional<ParsedHead>& head = parsed.value()) {
      if (head->head.status >= 200) return FinalHead{std::move(head->head), buffer.substr(head_start + head->size)};
      head_start += head->size;
      parser = ResponseHeadParser();
      continue;
    }
    buffer.erase(0, head_start);
    head_start = 0;
    // A peer that always has bytes ready never lets a read wait for the
    // deadline, so it is checked before each one.
    if (Clock::now() >= deadline) return fail(head_timed_out(url, limit));
    Result<size_t, StreamError> got = stream.read(chunk, sizeof chunk, deadline);
    if (!got) return fail(connection_failure(got.error(), url, limit));
    if (got.value() == 0) return fail(ExchangeError::at_url(url.text(), "connection closed before message completed"));
    buffer.append(chunk, got.value());
  }
}

// Other 3xx replies, such as 300 and 304, go back to the caller like any final reply.
bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Url keeps the brackets of an IPv6 host, the endpoint goes without them: "[::1]" becomes "::1".
std::string endpoint_host(const Url& url) {
  const std::string& host = url.host;
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// 30000 ms gives "30 s", 1500 ms gives "1500 ms"; a fraction of a millisecond is cut off.
std::string limit_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

HttpClient::HttpClient(std::unique_ptr<Connector> connector, HttpTimeouts timeouts)
    : connector_(std::move(connector)), timeouts_(timeouts) {}

Result<HttpResponse, ExchangeError> HttpClient::send(const HttpRequest& request) {
  const Deadline deadline = Clock::now() + timeouts_.head;
  if (!request.url.is_http()) return fail(ExchangeError::without_url("URL scheme is not allowed"));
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
      return fail(ExchangeError::at_url(url.text(), "Too many redirects")
                      .with_detail("too many redirects: " + std::to_string(requested.size()) +
                                       " in a row, the last from " + url.referer_text(),
                                   status));
    }
    if (std::find(requested.begin(), requested.end(), target.value().text()) != requested.end()) {
      return fail(ExchangeError::at_url(url.text(), "Infinite redirect loop")
                      .with_detail("redirect loop: " + url.referer_text() + " redirects to " +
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
  Result<std::unique_ptr<ByteStream>, ExchangeError> stream = connect(url, deadline);
  if (!stream) return propagate(stream);

  HttpHeaders headers = own;
  headers.push_back({"user-agent", std::string(kUserAgent)});
  headers.push_back({"accept", "*/*"});
  headers.push_back({"accept-encoding", "gzip"});
  Status<StreamError> written = stream.value()->write_all(build_request_head(method, url, headers), deadline);
  if (!written) return fail(connection_failure(written.error(), url, timeouts_.head));

  Result<FinalHead, ExchangeError> final_head = read_final_head(*stream.value(), url, deadline, timeouts_.head);
  if (!final_head) return propagate(final_head);
  Result<BodyPlan, std::string> plan = plan_body(final_head.value().head);
  if (!plan) return fail(malformed_head(url, plan.error(), final_head.value().head.status));

  HttpResponse response;
  response.stream_ = std::move(stream.value());
  response.buffered_ = std::move(final_head.value().rest);
  response.head_ = std::move(final_head.value().head);
  response.plan_ = plan.value();
  response.url_ = url;
  response.body_timeout_ = timeouts_.body;
  return response;
}

Result<std::unique_ptr<ByteStream>, ExchangeError> HttpClient::connect(const Url& url, Deadline deadline) {
  Endpoint endpoint{endpoint_host(url), url.port_or_default(), url.scheme == "https"};
  Result<std::unique_ptr<ByteStream>, ConnectFailure> opened = connector_->open(endpoint, deadline);
  if (!opened) {
    const ConnectFailure& failed = opened.error();
    if (failed.stage == ConnectFailure::Stage::TimedOut) return fail(head_timed_out(url, timeouts_.head));
    if (failed.stage == ConnectFailure::Stage::Owner) {
      // About the peer, not the URL, and in the words of the one who asked
      // for the check, who knows what to call the peer.
      IoError cause = failed.cause.value_or(IoError::bare(ErrorKind::PermissionDenied));
      return fail(ExchangeError::without_url(cause.display(), cause));
    }
    IoError cause = failed.cause.value_or(IoError::bare(ErrorKind::Other));
    return fail(ExchangeError::at_url(url.text(), "error trying to connect: " + cause.display(), cause));
  }

  // Whatever the agent sends before it has a request is no reply to it.
  char probe[256];
  Result<size_t, StreamError> early = opened.value()->read(probe, sizeof probe, Clock::now());
  if (early && early.value() > 0) {
    return fail(ExchangeError::at_url(url.text(), "received unexpected message from connection"));
  }
  if (!early && !early.error().timed_out()) return fail(connection_failure(early.error(), url, timeouts_.head));
  return std::move(opened.value());
}

Result<std::string, ExchangeError> HttpResponse::read_body() {
  Result<std::string, ExchangeError> body = read_to_end();
  if (!body) return fail(std::move(body).error().with_status(status()));
  return body;
}

Result<std::string, ExchangeError> HttpResponse::read_to_end() {
  const Deadline deadline = Clock::now() + body_timeout_;
  if (plan_.framing == BodyFraming::None || !stream_) return std::string();
  BodyReader reader(plan_, kMaxBodySize);
  if (Status<ExchangeError> fed = reader.feed(buffered_); !fed) return propagate(fed);
  buffered_.clear();
  char chunk[16 * 1024];
  while (!reader.complete()) {
    if (Clock::now() >= deadline) return fail(body_timed_out(body_timeout_));
    Result<size_t, StreamError> got = stream_->read(chunk, sizeof chunk, deadline);
    if (!got && got.error().timed_out()) return fail(body_timed_out(body_timeout_));
    if (!got) return fail(body_read_failure(got.error().error()));
    Status<ExchangeError> fed = got.value() == 0 ? reader.end_of_stream() : reader.feed({chunk, got.value()});
    if (!fed) return propagate(fed);
  }
  stream_.reset();
  return reader.finish();
}

}  // namespace qv
