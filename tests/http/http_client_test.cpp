// The HTTP client over the in-memory connector: redirects and their limits,
// body framings, the two timeouts, malformed heads, the body cap.
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "http/gzip_bytes.h"
#include "http/http_replies.h"
#include "thread_cpu_time.h"
#include "transport/fake_transport.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

// Plays scripted replies to the client through a fake connector and compares the body, or the
// failure, with an exact text. The fixture builds a fresh client for a request from two shared
// members: the timeouts, which must be set before the send, and the log, in which the fake side
// leaves the endpoints and requests for the test to inspect afterwards. The URL on a failure shows
// where it arose: connection, head and redirect failures carry the URL being asked for, while body
// failures, a refused scheme and a refused owner carry none.
constexpr const char* kUrl = "https://127.0.0.1:9002/info";
constexpr const char* kPostUrl = "https://127.0.0.1:9002/demo/t/quorvex-demo/close";

class HttpExchange : public testing::Test {
 protected:
  // Sends over a client whose connections play these replies.
  Result<HttpResponse, ExchangeError> send(std::vector<FakeReply> replies, const HttpRequest& request) {
    HttpClient client(std::make_unique<FakeConnector>(std::move(replies), log), timeouts);
    return client.send(request);
  }
  // GET kUrl, then its body read to the end.
  Result<std::string, ExchangeError> fetch(std::vector<FakeReply> replies) {
    Result<HttpResponse, ExchangeError> response = send(std::move(replies), HttpRequest{"GET", url(kUrl), {}});
    if (!response) return propagate(response);
    return response.value().read_body();
  }
  static HttpRequest post_with_credentials() {
    return HttpRequest{"POST", url(kPostUrl), {{"authorization", "Basic dmVrOm1lazUwOTM="}}};
  }
  static Url url(const char* text) { return parse_url(text).value(); }
  static std::string body_of(const Result<std::string, ExchangeError>& body) {
    return body ? body.value() : "<failed: " + body.error().message() + ">";
  }
  // The message of a failure at the URL, or of one without.
  static std::string message_at(const std::optional<std::string>& url, const std::string& message) {
    return url ? *url + ": " + message : message;
  }
  // Fails the test unless the exchange failed with exactly this text at this URL.
  static void expect_failure(const Result<std::string, ExchangeError>& result, const std::string& message,
                             const std::optional<std::string>& url) {
    ASSERT_FALSE(result.ok()) << body_of(result);
    EXPECT_EQ(result.error().message(), message_at(url, message));
  }

  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  // Short, so that a reply that stalls costs little time. Tests that move much data raise both
  // limits, or the clock would end them before the behaviour they are about.
  HttpTimeouts timeouts{300ms, 300ms};
};

TEST_F(HttpExchange, OnlyHttpAndHttpsUrlsAreSent) {
  Result<HttpResponse, ExchangeError> sent =
      send({FakeReply::of(ok_reply())}, HttpRequest{"GET", url("ftp://x/y"), {}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "URL scheme is not allowed");
  EXPECT_TRUE(log->endpoints.empty());
}

TEST_F(HttpExchange, RefusedOwnerIsTheConnectorsWordsWithoutUrl) {
  // The check's refusal is about the peer, not the URL; the connector of the
  // one who asked for the check, which knows what to call the peer, words it.
  FakeReply refused;
  refused.connect_failure =
      ConnectFailure{ConnectFailure::Stage::Owner, IoError::custom(ErrorKind::PermissionDenied, "not the agent")};
  Result<std::string, ExchangeError> result = fetch({refused});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "not the agent");
  ASSERT_TRUE(result.error().cause().has_value());
  EXPECT_EQ(result.error().cause()->kind(), ErrorKind::PermissionDenied);

  // The same cause at another stage is a failure to connect to the URL.
  FakeReply other;
  other.connect_failure =
      ConnectFailure{ConnectFailure::Stage::Connect, IoError::custom(ErrorKind::PermissionDenied, "not the agent")};
  Result<std::string, ExchangeError> connect = fetch({other});
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().message(), std::string(kUrl) + ": error trying to connect: not the agent");
}

TEST_F(HttpExchange, BodyFramings) {
  // All the replies carry this one document, so a single comparison serves every case. The
  // framing, the coding and the extra bytes around it must leave no trace in the body.
  const std::string doc = kDocument;
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"length, extra bytes ignored", with_length("HTTP/1.1 200 OK\r\n", doc) + "garbage"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n" + doc},
      {"chunked with extension and trailers", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;ext=1\r\n" +
                                                  doc.substr(0, 5) + "\r\n" +
                                                  [&] {
                                                    char size[16];
                                                    // The document has 43 bytes. The first chunk takes
                                                    // 5, so this one announces the other 38, written as
                                                    // 26 in hex.
                                                    std::snprintf(size, sizeof size, "%zX", doc.size() - 5);
                                                    return std::string(size);
                                                  }() +
                                                  "\r\n" + doc.substr(5) + "\r\n0\r\nx-trailer: 1\r\n\r\n"},
      {"chunked wins over length", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n" +
                                       [&] {
                                         char size[16];
                                         // All 43 bytes in one chunk, announced as 2b. Had the
                                         // content-length of 3 won, the body would end after the
                                         // first three characters and the comparison would fail.
                                         std::snprintf(size, sizeof size, "%zx", doc.size());
                                         return std::string(size);
                                       }() +
                                       "\r\n" + doc + "\r\n0\r\n\r\n"},
      {"interim replies skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: x\r\n\r\n" + ok_reply()},
      {"leading empty lines", "\r\n\r\n" + ok_reply()},
      {"bare line feeds", "HTTP/1.1 200 OK\ncontent-length: " + std::to_string(doc.size()) + "\n\n" + doc},
      {"gzip, exact", with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n", gzip_bytes(doc))},
      {"gzip as transfer coding", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\n" + gzip_bytes(doc)},
      {"gzip, one of two values",
       with_length("HTTP/1.1 200 OK\r\ncontent-encoding: br\r\ncontent-encoding: gzip\r\n", gzip_bytes(doc))},
      {"GZIP is not gzip", with_length("HTTP/1.1 200 OK\r\ncontent-encoding: GZIP\r\n", doc)},
      {"a list is not gzip", with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip, identity\r\n", doc)},
  };
  for (const Case& c : cases) {
    // Byte by byte, a read ends inside each line ending, chunk size and gzip header, so the client
    // has to keep its state between reads. At once, it has to cope with head, body and surplus
    // bytes arriving together.
    for (bool bytewise : {false, true}) {
      log = std::make_shared<FakeLog>();
      FakeReply reply = bytewise ? FakeReply::bytewise(c.reply) : FakeReply::of(c.reply);
      EXPECT_EQ(body_of(fetch({reply})), doc) << c.name << (bytewise ? ", byte by byte" : "");
    }
  }
}

TEST_F(HttpExchange, GzipWithZeroLengthIsAnEmptyBody) {
  // No gzip member at all is no damaged one.
  EXPECT_EQ(body_of(fetch({FakeReply::of("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\ncontent-length: 0\r\n\r\n")})),
            "");
}

TEST_F(HttpExchange, BodyFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string message;
    std::optional<ErrorKind> cause;
  };
  FakeReply broken = FakeReply::of("HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"cl");
  broken.end = FakeReply::End::Error;
  broken.read_error = IoError::custom(ErrorKind::ConnectionReset, "reset by peer");
  std::string gzip = gzip_bytes(kDocument);
  Case cases[] = {
      {"read error", broken, "error reading a body from connection: reset by peer", ErrorKind::ConnectionReset},
      {"short length", FakeReply::of("HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{}"),
       "error reading a body from connection: end of file before message length reached", ErrorKind::UnexpectedEof},
      {"chunked cut short", FakeReply::of("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{}"),
       "error reading a body from connection: end of file before message length reached", ErrorKind::UnexpectedEof},
      {"bad chunk size", FakeReply::of("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"),
       "error reading a body from connection: invalid chunk size line", ErrorKind::InvalidData},
      {"not gzip", FakeReply::of(with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n", kDocument)),
       "incorrect header check", std::nullopt},
      {"truncated gzip",
       FakeReply::of(with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n", gzip.substr(0, gzip.size() - 4))),
       "unexpected end of gzip stream", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string, ExchangeError> result = fetch({c.reply});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(result.error().cause().has_value(), c.cause.has_value()) << c.name;
    if (c.cause && result.error().cause()) {
      EXPECT_EQ(result.error().cause()->kind(), *c.cause) << c.name;
    }
  }
}

TEST_F(HttpExchange, BodyLargerThanTheCapFails) {
  // Moving and inflating 32 MiB takes its time on a slow machine; the cap, not
  // the clock, must end these reads.
  timeouts = {30s, 30s};
  // One byte past the cap, 33554433 against 33554432: the smallest body that must fail.
  std::string big(kMaxBodySize + 1, ' ');
  Result<std::string, ExchangeError> plain = fetch({FakeReply::of(with_length("HTTP/1.1 200 OK\r\n", big))});
  expect_failure(plain, "reply body is larger than 33554432 bytes", std::nullopt);

  // A small gzip body that expands past the cap.
  log = std::make_shared<FakeLog>();
  std::string bomb = gzip_bytes(big);
  // Makes sure the compressed body is far below the cap as received, so the failure can come only
  // from counting the inflated bytes. Hence the different text, "decoded body" instead of "reply
  // body".
  ASSERT_LT(bomb.size(), 100000u);
  Result<std::string, ExchangeError> expanded =
      fetch({FakeReply::of(with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n", bomb))});
  expect_failure(expanded, "decoded body is larger than 33554432 bytes", std::nullopt);
}

TEST_F(HttpExchange, ConnectionFailures) {
  IoError refused = IoError::custom(ErrorKind::ConnectionRefused, "refused");
  IoError tls = IoError::custom(ErrorKind::Other, ErrorPayload{"unexpected EOF during handshake", "Custom {..}"});
  IoError reset = IoError::custom(ErrorKind::ConnectionReset, "reset");
  struct Case {
    const char* name;
    FakeReply reply;
    std::string message;
    std::optional<ErrorKind> cause;
  };
  auto connect_failure = [](ConnectFailure::Stage stage, std::optional<IoError> cause) {
    FakeReply reply;
    reply.connect_failure = ConnectFailure{stage, std::move(cause)};
    return reply;
  };
  FakeReply write_fails;
  write_fails.write_error = reset;
  FakeReply read_fails = FakeReply::of("HTTP/1.1 200 OK\r\n");
  read_fails.end = FakeReply::End::Error;
  read_fails.read_error = reset;
  FakeReply early;
  early.early = "HTTP/1.1 200 OK\r\n\r\n";
  Case cases[] = {
      {"refused", connect_failure(ConnectFailure::Stage::Connect, refused), "error trying to connect: refused",
       ErrorKind::ConnectionRefused},
      {"tls", connect_failure(ConnectFailure::Stage::Tls, tls),
       "error trying to connect: unexpected EOF during handshake", ErrorKind::Other},
      {"connect timed out", connect_failure(ConnectFailure::Stage::TimedOut, std::nullopt), "timed out", std::nullopt},
      {"write fails", write_fails, "connection error: reset", ErrorKind::ConnectionReset},
      {"read fails", read_fails, "connection error: reset", ErrorKind::ConnectionReset},
      {"closed at once", FakeReply{}, "connection closed before message completed", std::nullopt},
      {"closed inside the head", FakeReply::of("HTTP/1.1 200 OK\r\ncontent-le"),
       "connection closed before message completed", std::nullopt},
      {"data before the request", early, "received unexpected message from connection", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string, ExchangeError> result = fetch({c.reply});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), std::string(kUrl) + ": " + c.message) << c.name;
    EXPECT_EQ(result.error().cause().has_value(), c.cause.has_value()) << c.name;
    if (c.cause && result.error().cause()) {
      EXPECT_EQ(result.error().cause()->kind(), *c.cause) << c.name;
    }
  }
}

TEST_F(HttpExchange, MalformedHeads) {
  struct Case {
    std::string reply;
    const char* message;
  } cases[] = {
      {"HTTP/2 200 OK\r\n\r\n", "invalid HTTP version parsed"},
      {"HTTP/1.2 200 OK\r\n\r\n", "invalid HTTP version parsed"},
      {"<html>\r\n\r\n", "invalid HTTP version parsed"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "invalid HTTP version parsed (found HTTP2 preface)"},
      {"HTTP/1.1 20 OK\r\n\r\n", "invalid HTTP status-code parsed"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "invalid HTTP status-code parsed"},
      {"HTTP/1.1 abc OK\r\n\r\n", "invalid HTTP status-code parsed"},
      {"HTTP/1.1 200 OK\r\nbad header\r\n\r\n", "invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\nname : value\r\n\r\n", "invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\n folded: value\r\n\r\n", "invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\nx: a\x01z\r\n\r\n", "invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 1x\r\n\r\n", "invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-length: 3\r\n\r\n", "invalid HTTP header parsed"},
      {"HTTP/1.1 200 OK\r\nx: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n", "message head is too large"},
      {"HTTP/1.1 200 OK\r\n" +
           [] {
             std::string many;
             for (int i = 0; i <= 100; ++i) many.append("x").append(std::to_string(i)).append(": 1\r\n");
             return many;
           }() +
           "\r\n",
       "message head is too large"},
  };
  for (const Case& c : cases) {
    log = std::make_shared<FakeLog>();
    expect_failure(fetch({FakeReply::of(c.reply)}), c.message, kUrl);
  }
}

TEST_F(HttpExchange, HeadTimeoutCoversTheWholeWait) {
  FakeReply stall = FakeReply::of("HTTP/1.1 200 OK\r\n");
  stall.end = FakeReply::End::Stall;
  timeouts.head = 100ms;
  Clock::time_point start = Clock::now();
  Result<std::string, ExchangeError> result = fetch({stall});
  expect_failure(result, "timed out", kUrl);
  EXPECT_EQ(result.error().cause(), std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(HttpExchange, BodyTimeoutStartsWithTheRead) {
  FakeReply stall = FakeReply::of("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{");
  stall.end = FakeReply::End::Stall;
  timeouts.body = 100ms;
  Result<std::string, ExchangeError> result = fetch({stall});
  expect_failure(result, "timed out", std::nullopt);
  EXPECT_EQ(result.error().cause(), std::nullopt);
}

// A peer with bytes always ready never lets a read wait for its deadline;
// the limits hold all the same, and the caps end what would outgrow them.
TEST_F(HttpExchange, LimitsHoldWhileBytesKeepComing) {
  constexpr const char* kChunkedHead = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  constexpr const char* kInvalidSizeLine = "error reading a body from connection: invalid chunk size line";
  // Drip: one byte per read, a millisecond apart. Paced: full reads, a
  // millisecond apart, so the 32 MiB body cap outlasts the body's limit.
  enum class Pace { Fast, Drip, Paced };
  struct Case {
    const char* name;
    std::string start;  // the reply's first bytes
    std::string flood;  // then these, endlessly
    Pace pace;
    std::string message;
    bool with_url;
  } cases[] = {
      {"interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n", Pace::Fast, "timed out", true},
      {"interim replies, bytewise", "", "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n", Pace::Drip, "timed out",
       true},
      {"header value below the caps", "HTTP/1.1 200 OK\r\nx-drip: ", "x", Pace::Drip, "timed out", true},
      {"header fields below the caps", "HTTP/1.1 200 OK\r\n", "x: 1\r\n", Pace::Drip, "timed out", true},
      {"status line below the cap", "HTTP/1.1 200 ", "x", Pace::Drip, "timed out", true},
      {"endless head", "HTTP/1.1 200 OK\r\nx-flood: ", "x", Pace::Fast, "message head is too large", true},
      {"chunk size of zeros", kChunkedHead, "0", Pace::Drip, "timed out", false},
      {"chunk size of zeros, fast", kChunkedHead, "0", Pace::Fast, kInvalidSizeLine, false},
      {"blanks after a chunk size", std::string(kChunkedHead) + "1", " ", Pace::Fast, kInvalidSizeLine, false},
      {"chunk extension", std::string(kChunkedHead) + "1;", "a", Pace::Drip, "timed out", false},
      {"chunk extension, fast", std::string(kChunkedHead) + "1;", "a", Pace::Fast,
       "error reading a body from connection: invalid chunk extension", false},
      {"chunk data", std::string(kChunkedHead) + "fffffff\r\n", "{", Pace::Drip, "timed out", false},
      {"trailers", std::string(kChunkedHead) + "0\r\n", "x: 1\r\n", Pace::Fast,
       "error reading a body from connection: chunk trailers are too large", false},
      {"body framed by close", "HTTP/1.1 200 OK\r\n\r\n", " ", Pace::Drip, "timed out", false},
      {"body framed by close, full reads", "HTTP/1.1 200 OK\r\n\r\n", " ", Pace::Paced, "timed out", false},
  };
  timeouts = {200ms, 200ms};
  for (const Case& c : cases) {
    FakeReply reply;
    if (!c.start.empty()) reply.chunks.push_back(c.start);
    reply.flood = c.flood;
    if (c.pace == Pace::Drip) reply.flood_piece = 1;
    if (c.pace != Pace::Fast) reply.flood_pause = 1ms;
    Clock::time_point start = Clock::now();
    Result<std::string, ExchangeError> result = fetch({reply});
    Clock::duration took = Clock::now() - start;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(),
              message_at(c.with_url ? std::optional<std::string>(kUrl) : std::nullopt, c.message))
        << c.name;
    if (c.message == "timed out") {
      EXPECT_EQ(result.error().cause(), std::nullopt) << c.name;
    }
    // Ended by the limit, not by the fake stream's guard (which would also
    // fail it otherwise), however slowly the machine runs.
    EXPECT_LT(took, reply.flood_guard) << c.name;
  }
}

// A head in one-byte pieces is parsed in time linear in its size.
TEST_F(HttpExchange, LargeHeadInOneBytePiecesIsCheap) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string filler(640, 'a');
  // 99 fields here and the content-length make 100, just within the limit on fields. With its body
  // the reply has 64818 bytes, between the two bounds asserted below.
  for (int i = 0; i < 99; ++i) head += "x-field-" + std::to_string(i) + ": " + filler + "\r\n";
  std::string reply = with_length(head, kDocument);
  ASSERT_GT(reply.size(), 63u * 1024);
  ASSERT_LT(reply.size(), kMaxHeadSize);
  timeouts = {30s, 30s};
  FakeReply bytewise = FakeReply::bytewise(reply);
  // CPU time rather than elapsed time, so that other load on the machine does not count. A parser
  // that began again at each new byte would go over some two billion bytes for this head.
  std::chrono::nanoseconds before = thread_cpu_time();
  std::string body = body_of(fetch({bytewise}));
  std::chrono::nanoseconds cost = thread_cpu_time() - before;
  EXPECT_EQ(body, kDocument);
  EXPECT_LT(cost, 1s);
}

TEST_F(HttpExchange, OneRedirectIsFollowedWithReferer) {
  // The relative location is resolved against the first URL, and its fragment must not appear in
  // the request line below.
  ASSERT_EQ(body_of(fetch({FakeReply::of(redirect(302, "/v2/info#frag")), FakeReply::of(ok_reply())})), kDocument);
  ASSERT_EQ(log->requests.size(), 2u);
  EXPECT_EQ(log->requests[1],
            "GET /v2/info HTTP/1.1\r\n"
            "referer: https://127.0.0.1:9002/info\r\n"
            "user-agent: quorvex-http/1.0\r\n"
            "accept: */*\r\n"
            "accept-encoding: gzip\r\n"
            "host: 127.0.0.1:9002\r\n"
            "\r\n");
}

TEST_F(HttpExchange, RedirectMethodsAndCredentials) {
  struct Case {
    int status;
    std::string location;
    std::string request_line;
    bool authorization;
    bool referer;
  } cases[] = {
      {303, "/other", "GET /other HTTP/1.1", true, true},
      {301, "/other", "GET /other HTTP/1.1", true, true},
      {307, "/other", "POST /other HTTP/1.1", true, true},
      {308, "https://127.0.0.1:9003/other", "POST /other HTTP/1.1", false, true},
      {302, "https://agent.local:9002/other", "GET /other HTTP/1.1", false, true},
      {307, "http://127.0.0.1:9002/other", "POST /other HTTP/1.1", false, false},
  };
  for (const Case& c : cases) {
    log = std::make_shared<FakeLog>();
    Result<HttpResponse, ExchangeError> response =
        send({FakeReply::of(redirect(c.status, c.location)), FakeReply::of("HTTP/1.1 204 No Content\r\n\r\n")},
             post_with_credentials());
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response.value().status(), 204);
    ASSERT_EQ(log->requests.size(), 2u) << c.status;
    const std::string& second = log->requests[1];
    EXPECT_EQ(second.substr(0, second.find("\r\n")), c.request_line) << c.location;
    EXPECT_EQ(second.find("authorization: Basic dmVrOm1lazUwOTM=\r\n") != std::string::npos, c.authorization)
        << c.location;
    EXPECT_EQ(second.find("referer: " + std::string(kPostUrl) + "\r\n") != std::string::npos, c.referer) << c.location;
    EXPECT_EQ(second.find("content-length"), std::string::npos);
  }
}

TEST_F(HttpExchange, TenRedirectsAreTooMany) {
  std::vector<FakeReply> replies;
  // The first request, for /info, is sent on to /r1, so the tenth is the one for /r9. Its reply is
  // the tenth redirect, which is refused: the failure names /r9, and /r10 is never asked for.
  for (int i = 1; i <= 10; ++i) replies.push_back(FakeReply::of(redirect(302, "/r" + std::to_string(i))));
  replies.push_back(FakeReply::of(ok_reply()));
  expect_failure(fetch(replies), "Too many redirects", "https://127.0.0.1:9002/r9");
  EXPECT_EQ(log->requests.size(), 10u);

  // Nine redirects are still followed.
  log = std::make_shared<FakeLog>();
  // Takes out the redirect to /r10, leaving nine and then the good reply, so ten requests again
  // but this time a body. The vector is still whole because fetch() took a copy.
  replies.erase(replies.begin() + 9);
  EXPECT_EQ(body_of(fetch(replies)), kDocument);
  EXPECT_EQ(log->requests.size(), 10u);
}

TEST_F(HttpExchange, RedirectLoopIsDetected) {
  // The second reply leads back to the first URL. The loop is noticed before a third request goes
  // out, and the failure names /a, the page that pointed back.
  expect_failure(fetch({FakeReply::of(redirect(302, "/a")), FakeReply::of(redirect(302, "/info"))}),
                 "Infinite redirect loop", "https://127.0.0.1:9002/a");
  EXPECT_EQ(log->requests.size(), 2u);
}

TEST_F(HttpExchange, RedirectWithoutUsableLocationIsTheReply) {
  const std::string doc = kDocument;
  // No location at all, one that does not parse, and one with a scheme the client does not speak.
  // None is an error: the redirect reply itself is handed over, with its body, after a single
  // request.
  for (const std::string& head :
       {std::string("HTTP/1.1 302 Found\r\n"), std::string("HTTP/1.1 302 Found\r\nlocation: http://[::1\r\n"),
        std::string("HTTP/1.1 301 Moved\r\nlocation: mailto:agent@example.com\r\n")}) {
    log = std::make_shared<FakeLog>();
    EXPECT_EQ(body_of(fetch({FakeReply::of(with_length(head, doc))})), kDocument) << head;
    EXPECT_EQ(log->requests.size(), 1u);
  }
}

}  // namespace

}  // namespace qv
