// A small HTTP/1.1 client over a Connector: one connection per request, no
// proxy, no cookies, redirects followed, nothing retried.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/body_plan.h"
#include "http/exchange_error.h"
#include "http/headers.h"
#include "http/response_head.h"
#include "http/url.h"
#include "transport/transport.h"

namespace qv {

inline constexpr std::string_view kUserAgent = "quorvex-http/1.0";
inline constexpr size_t kMaxRequestedUrls = 10;
// A reply body, and its gzip expansion, may not be larger.
inline constexpr size_t kMaxBodySize = 32 * 1024 * 1024;

struct HttpTimeouts {
  // From handing the request over until the final reply head: connecting, the
  // handshake, writing and every redirect included.
  Clock::duration head = std::chrono::seconds(30);
  // From the start of the body read to its end.
  Clock::duration body = std::chrono::seconds(30);
};

// A limit as people write it: "30 s", or "250 ms" where it is no whole number of seconds.
std::string limit_text(Clock::duration limit);

struct HttpRequest {
  std::string method;
  Url url;
  HttpHeaders headers;  // the request's own headers, before the client's defaults
};

class HttpResponse {
 public:
  uint16_t status() const { return head_.status; }
  const ResponseHead& head() const { return head_; }
  const Url& url() const { return url_; }

  // Reads the body to its end within the body timeout, gzip-decoded when the
  // reply is marked so. Failures carry no URL, and the reply's status.
  Result<std::string, ExchangeError> read_body();

 private:
  friend class HttpClient;
  HttpResponse() = default;
  // read_body without the status: the stream read into a BodyReader.
  Result<std::string, ExchangeError> read_to_end();

  std::unique_ptr<ByteStream> stream_;
  std::string buffered_;  // body bytes that arrived with the head
  ResponseHead head_;
  BodyPlan plan_;
  Url url_;
  Clock::duration body_timeout_{};
};

class HttpClient {
 public:
  explicit HttpClient(std::unique_ptr<Connector> connector, HttpTimeouts timeouts = {});

  // Sends the request and waits for the final reply head, following redirects.
  // A URL of a scheme other than http or https fails without a URL.
  Result<HttpResponse, ExchangeError> send(const HttpRequest& request);

 private:
  Result<HttpResponse, ExchangeError> send_once(std::string_view method, const Url& url, const HttpHeaders& headers,
                                                Deadline deadline);
  // A connection to the URL's host on which the peer has sent nothing yet.
  Result<std::unique_ptr<ByteStream>, ExchangeError> connect(const Url& url, Deadline deadline);

  std::unique_ptr<Connector> connector_;
  HttpTimeouts timeouts_;
};

}  // namespace qv
