#include "agent/agent_client.h"
#include "agent/client_info.h"

#include <gtest/gtest.h>

#include "http/gzip_bytes.h"
#include "thread_cpu_time.h"
#include "transport/fake_transport.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDocument = R"({"client":{"Install":{"path":"C:\\q.exe"}}})";
constexpr const char* kInfoUrl = "https://127.0.0.1:9002/info";
constexpr const char* kCloseUrl = "https://127.0.0.1:9002/demo/t/quorvex-demo/close";

std::string with_length(const std::string& head_lines, const std::string& body) {
  return head_lines + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ok_reply(const std::string& body = kDocument) { return with_length("HTTP/1.1 200 OK\r\n", body); }

std::string redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nlocation: " + location + "\r\ncontent-length: 0\r\n\r\n";
}

class Exchange : public testing::Test {
 protected:
  // A client whose every exchange plays these replies.
  AgentClient client(std::vector<FakeReply> replies) {
    return AgentClient(
        settings,
        [this, replies = std::move(replies)](const ConnectorOptions& options)
            -> Result<std::unique_ptr<Connector>, std::string> {
          this->options = options;
          return std::unique_ptr<Connector>(std::make_unique<FakeConnector>(replies, log));
        },
        timeouts);
  }
  Result<InfoDocument, ExchangeError> fetch(std::vector<FakeReply> replies) {
    return client(std::move(replies)).fetch_info_document();
  }
  Result<uint16_t, ExchangeError> close_status(std::vector<FakeReply> replies) {
    return client(std::move(replies)).send_close_notice();
  }
  std::optional<ExchangeError> close(std::vector<FakeReply> replies) {
    Result<uint16_t, ExchangeError> closed = close_status(std::move(replies));
    if (closed) return std::nullopt;
    return std::move(closed.error());
  }
  static std::string path_of(const Result<InfoDocument, ExchangeError>& document) {
    if (!document) return "<failed: " + document.error().display() + ">";
    Result<ClientInfo, DecodingError> info = decode_client_info(*document);
    return info ? info->path : "<undecodable: " + info.error().message + ">";
  }
  // Fails the test unless the exchange failed with exactly this text and URL.
  static void expect_failure(const Result<InfoDocument, ExchangeError>& result, const std::string& failure,
                             std::optional<std::string> url) {
    ASSERT_FALSE(result.ok()) << path_of(result);
    EXPECT_EQ(result.error().failure, failure);
    EXPECT_EQ(result.error().url, url);
  }

  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::optional<ConnectorOptions> options;  // what the last connector was built with
  AgentSettings settings;
  HttpTimeouts timeouts{300ms, 300ms};
};

TEST_F(Exchange, InfoRequestBytes) {
  ASSERT_EQ(path_of(fetch({FakeReply::of(ok_reply())})), "C:\\q.exe");
  ASSERT_EQ(log->requests.size(), 1u);
  EXPECT_EQ(log->requests[0],
            "GET /info HTTP/1.1\r\n"
            "user-agent: quorvex-http/1.0\r\n"
            "accept: */*\r\n"
            "accept-encoding: gzip\r\n"
            "host: 127.0.0.1:9002\r\n"
            "\r\n");
  EXPECT_EQ(log->endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(log->endpoints[0].port, 9002);
  EXPECT_TRUE(log->endpoints[0].tls);
  EXPECT_EQ(log->streams_alive, 0u);
}

TEST_F(Exchange, CloseRequestBytesAndReplyLeftUnread) {
  // The body is never read: a reply that would stall the read still succeeds.
  FakeReply reply = FakeReply::of("HTTP/1.1 401 Unauthorized\r\ncontent-length: 100\r\n\r\npartial");
  reply.end = FakeReply::End::Stall;
  EXPECT_EQ(close({reply}), std::nullopt);
  ASSERT_EQ(log->requests.size(), 1u);
  EXPECT_EQ(log->requests[0],
            "POST /demo/t/quorvex-demo/close HTTP/1.1\r\n"
            "authorization: Basic dmVrOm1lazUwOTM=\r\n"
            "user-agent: quorvex-http/1.0\r\n"
            "accept: */*\r\n"
            "accept-encoding: gzip\r\n"
            "host: 127.0.0.1:9002\r\n"
            "\r\n");
  EXPECT_EQ(log->streams_alive, 0u);
}

TEST_F(Exchange, PlainHttpSchemeAndOtherSettingsReachTheWire) {
  settings.scheme = "http";
  settings.host = "localhost";
  settings.port = 8080;
  settings.info_path = "/v2/info?x=1";
  ASSERT_EQ(path_of(fetch({FakeReply::of(ok_reply())})), "C:\\q.exe");
  EXPECT_FALSE(log->endpoints[0].tls);
  EXPECT_EQ(log->requests[0].substr(0, log->requests[0].find("\r\n")), "GET /v2/info?x=1 HTTP/1.1");
  EXPECT_NE(log->requests[0].find("host: localhost:8080\r\n"), std::string::npos);
}

TEST_F(Exchange, StatusCodeIsIgnored) {
  for (const char* status : {"404 Not Found", "500 Internal Server Error", "201 Created"}) {
    EXPECT_EQ(path_of(fetch({FakeReply::of(with_length(std::string("HTTP/1.1 ") + status + "\r\n", kDocument))})),
              "C:\\q.exe")
        << status;
  }
}

TEST_F(Exchange, BodyFramings) {
  const std::string doc = kDocument;
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"length, extra bytes ignored", with_length("HTTP/1.1 200 OK\r\n", doc) + "garbage"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n" + doc},
      {"chunked with extension and trailers",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;ext=1\r\n" + doc.substr(0, 5) + "\r\n" +
           [&] {
             char size[16];
             std::snprintf(size, sizeof size, "%zX", doc.size() - 5);
             return std::string(size);
           }() +
           "\r\n" + doc.substr(5) + "\r\n0\r\nx-trailer: 1\r\n\r\n"},
      {"chunked wins over length", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n" +
                                       [&] {
                                         char size[16];
                                         std::snprintf(size, sizeof size, "%zx", doc.size());
                                         return std::string(size);
                                       }() +
                                       "\r\n" + doc + "\r\n0\r\n\r\n"},
      {"interim replies skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: x\r\n\r\n" + ok_reply()},
      {"leading empty lines", "\r\n\r\n" + ok_reply()},
      {"bare line feeds", "HTTP/1.1 200 OK\ncontent-length: " + std::to_string(doc.size()) + "\n\n" + doc},
      {"gzip, exact", with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n", gzip_bytes(doc))},
      {"gzip as transfer coding", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\n" + gzip_bytes(doc)},
      {"gzip, one of two values", with_length("HTTP/1.1 200 OK\r\ncontent-encoding: br\r\ncontent-encoding: gzip\r\n",
                                              gzip_bytes(doc))},
      {"GZIP is not gzip", with_length("HTTP/1.1 200 OK\r\ncontent-encoding: GZIP\r\n", doc)},
      {"a list is not gzip", with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip, identity\r\n", doc)},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      log = std::make_shared<FakeLog>();
      FakeReply reply = bytewise ? FakeReply::bytewise(c.reply) : FakeReply::of(c.reply);
      EXPECT_EQ(path_of(fetch({reply})), "C:\\q.exe") << c.name << (bytewise ? ", byte by byte" : "");
    }
  }
}

TEST_F(Exchange, GzipWithZeroLengthIsAnEmptyBody) {
  // Empty, so the document step fails: the JSON reader's message, no URL, no cause.
  Result<InfoDocument, ExchangeError> result =
      fetch({FakeReply::of("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\ncontent-length: 0\r\n\r\n")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().url, std::nullopt);
  EXPECT_EQ(result.error().cause, std::nullopt);
  Result<InfoDocument, std::string> direct = parse_info_document("");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(result.error().failure, direct.error());
}

TEST_F(Exchange, BodyFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string failure;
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
    Result<InfoDocument, ExchangeError> result = fetch({c.reply});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().failure, c.failure) << c.name;
    EXPECT_EQ(result.error().url, std::nullopt) << c.name;
    EXPECT_EQ(result.error().cause.has_value(), c.cause.has_value()) << c.name;
    if (c.cause && result.error().cause) {
      EXPECT_EQ(result.error().cause->kind(), *c.cause) << c.name;
    }
  }
}

TEST_F(Exchange, BodyLargerThanTheCapFails) {
  // Moving and inflating 32 MiB takes its time on a slow machine; the cap, not
  // the clock, must end these reads.
  timeouts = {30s, 30s};
  std::string big(kMaxBodySize + 1, ' ');
  Result<InfoDocument, ExchangeError> plain = fetch({FakeReply::of(with_length("HTTP/1.1 200 OK\r\n", big))});
  expect_failure(plain, "reply body is larger than 33554432 bytes", std::nullopt);

  // A small gzip body that expands past the cap.
  log = std::make_shared<FakeLog>();
  std::string bomb = gzip_bytes(big);
  ASSERT_LT(bomb.size(), 100000u);
  Result<InfoDocument, ExchangeError> expanded =
      fetch({FakeReply::of(with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n", bomb))});
  expect_failure(expanded, "decoded body is larger than 33554432 bytes", std::nullopt);
}

TEST_F(Exchange, DocumentFailureCarriesTheReadersMessageOnly) {
  Result<InfoDocument, ExchangeError> result = fetch({FakeReply::of(ok_reply("<html></html>"))});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().failure, parse_info_document("<html></html>").error());
  EXPECT_EQ(result.error().url, std::nullopt);
  EXPECT_EQ(result.error().cause, std::nullopt);
}

TEST_F(Exchange, ConnectionFailures) {
  IoError refused = IoError::custom(ErrorKind::ConnectionRefused, "refused");
  IoError tls = IoError::custom(ErrorKind::Other, ErrorPayload{"unexpected EOF during handshake", "Custom {..}"});
  IoError reset = IoError::custom(ErrorKind::ConnectionReset, "reset");
  struct Case {
    const char* name;
    FakeReply reply;
    std::string failure;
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
    Result<InfoDocument, ExchangeError> result = fetch({c.reply});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().display(), std::string(kInfoUrl) + ": " + c.failure) << c.name;
    EXPECT_EQ(result.error().cause.has_value(), c.cause.has_value()) << c.name;
    if (c.cause && result.error().cause) {
      EXPECT_EQ(result.error().cause->kind(), *c.cause) << c.name;
    }
  }
}

TEST_F(Exchange, CloseNoticeHandsBackTheFinalReplysStatus) {
  const struct {
    std::vector<std::string> replies;
    uint16_t status;
  } cases[] = {
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, 204},
      {{"HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n"}, 401},
      {{"HTTP/1.1 500 Oops\r\ncontent-length: 0\r\n\r\n"}, 500},
      // After a redirect, the status of the reply that ends the exchange.
      {{redirect(307, "/other"), "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n"}, 403},
      // A redirect without a usable location is the reply itself.
      {{"HTTP/1.1 302 Found\r\ncontent-length: 0\r\n\r\n"}, 302},
  };
  for (const auto& c : cases) {
    std::vector<FakeReply> replies;
    for (const std::string& reply : c.replies) replies.push_back(FakeReply::of(reply));
    Result<uint16_t, ExchangeError> closed = close_status(std::move(replies));
    ASSERT_TRUE(closed.ok()) << closed.error().display();
    EXPECT_EQ(*closed, c.status);
  }
}

TEST_F(Exchange, RefusedCloseNoticeDisplaysTheCloseUrl) {
  FakeReply refused;
  refused.connect_failure = ConnectFailure{ConnectFailure::Stage::Connect, IoError::custom(ErrorKind::ConnectionRefused, "refused")};
  std::optional<ExchangeError> failure = close({refused});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->display(), std::string(kCloseUrl) + ": error trying to connect: refused");
}

TEST_F(Exchange, RefusedOwnerIsTheCauseTextWithoutUrl) {
  const std::string refusal = "the agent at 127.0.0.1:9002 does not run as a system service";
  FakeReply refused;
  refused.connect_failure = ConnectFailure{ConnectFailure::Stage::Owner, IoError::custom(ErrorKind::PermissionDenied, refusal)};
  auto expect_refusal = [&](const ExchangeError& error) {
    EXPECT_EQ(error.display(), refusal);
    EXPECT_EQ(error.url, std::nullopt);
    ASSERT_TRUE(error.cause.has_value());
    EXPECT_EQ(error.cause->kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(error.cause->display(), refusal);
  };

  Result<InfoDocument, ExchangeError> info = fetch({refused});
  ASSERT_FALSE(info.ok());
  expect_refusal(info.error());

  // A redirect's connection is checked like the first; the credentials that
  // would follow it to the same origin are never written.
  log = std::make_shared<FakeLog>();
  std::optional<ExchangeError> closed = close({FakeReply::of(redirect(307, "/other")), refused});
  ASSERT_TRUE(closed.has_value());
  expect_refusal(*closed);
  ASSERT_EQ(log->requests.size(), 2u);
  EXPECT_EQ(log->requests[1], "");
}

TEST_F(Exchange, MalformedHeads) {
  struct Case {
    std::string reply;
    const char* failure;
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
      {"HTTP/1.1 200 OK\r\n" + [] {
         std::string many;
         for (int i = 0; i <= 100; ++i) many.append("x").append(std::to_string(i)).append(": 1\r\n");
         return many;
       }() + "\r\n",
       "message head is too large"},
  };
  for (const Case& c : cases) {
    log = std::make_shared<FakeLog>();
    expect_failure(fetch({FakeReply::of(c.reply)}), c.failure, kInfoUrl);
  }
}

TEST_F(Exchange, HeadTimeoutCoversTheWholeWait) {
  FakeReply stall = FakeReply::of("HTTP/1.1 200 OK\r\n");
  stall.end = FakeReply::End::Stall;
  timeouts.head = 100ms;
  Clock::time_point start = Clock::now();
  Result<InfoDocument, ExchangeError> result = fetch({stall});
  expect_failure(result, "timed out", kInfoUrl);
  EXPECT_EQ(result.error().cause, std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(Exchange, BodyTimeoutStartsWithTheRead) {
  FakeReply stall = FakeReply::of("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{");
  stall.end = FakeReply::End::Stall;
  timeouts.body = 100ms;
  Result<InfoDocument, ExchangeError> result = fetch({stall});
  expect_failure(result, "timed out", std::nullopt);
  EXPECT_EQ(result.error().cause, std::nullopt);
}

// A peer with bytes always ready never lets a read wait for its deadline;
// the limits hold all the same, and the caps end what would outgrow them.
TEST_F(Exchange, LimitsHoldWhileBytesKeepComing) {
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
    std::string failure;
    bool with_url;
  } cases[] = {
      {"interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n", Pace::Fast, "timed out", true},
      {"interim replies, bytewise", "", "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n", Pace::Drip, "timed out", true},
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
    Result<InfoDocument, ExchangeError> result = fetch({reply});
    Clock::duration took = Clock::now() - start;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().failure, c.failure) << c.name;
    EXPECT_EQ(result.error().url, c.with_url ? std::optional<std::string>(kInfoUrl) : std::nullopt) << c.name;
    if (c.failure == "timed out") {
      EXPECT_EQ(result.error().cause, std::nullopt) << c.name;
    }
    // Ended by the limit, not by the fake stream's guard (which would also
    // fail it otherwise), however slowly the machine runs.
    EXPECT_LT(took, reply.flood_guard) << c.name;
  }
}

// A head in one-byte pieces is parsed in time linear in its size.
TEST_F(Exchange, LargeHeadInOneBytePiecesIsCheap) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string filler(640, 'a');
  for (int i = 0; i < 99; ++i) head += "x-field-" + std::to_string(i) + ": " + filler + "\r\n";
  std::string reply = with_length(head, kDocument);
  ASSERT_GT(reply.size(), 63u * 1024);
  ASSERT_LT(reply.size(), kMaxHeadSize);
  timeouts = {30s, 30s};
  FakeReply bytewise = FakeReply::bytewise(reply);
  std::chrono::nanoseconds before = thread_cpu_time();
  std::string path = path_of(fetch({bytewise}));
  std::chrono::nanoseconds cost = thread_cpu_time() - before;
  EXPECT_EQ(path, "C:\\q.exe");
  EXPECT_LT(cost, 1s);
}

// A client whose connectors cannot be built.
AgentClient without_tls(const AgentSettings& settings) {
  return AgentClient(settings, [](const ConnectorOptions&) -> Result<std::unique_ptr<Connector>, std::string> {
    return fail(std::string("no TLS today"));
  });
}

TEST_F(Exchange, ConstructionAndUrlFailuresCarryNoUrl) {
  expect_failure(without_tls(settings).fetch_info_document(), "no TLS today", std::nullopt);
  // A path that does not begin with "/" can neither become part of the port
  // nor name another host, as it could when the URL was joined as text.
  for (const char* path : {"info", "@elsewhere.example/info", "1/info"}) {
    settings.info_path = path;
    expect_failure(fetch({}), "invalid path: it must begin with \"/\"", std::nullopt);
  }
  settings.info_path = "/info";
  const std::pair<const char*, const char*> hosts[] = {
      {"", "empty host"},
      {"exam host", "invalid domain character"},
      {"other/path", "invalid domain character"},
      {"user@host", "invalid domain character"},
      {"::1::2", "invalid IPv6 address"},
      {"127.0.0.1:80", "invalid IPv6 address"},
  };
  for (const auto& [host, message] : hosts) {
    settings.host = host;
    expect_failure(fetch({}), message, std::nullopt);
  }
  EXPECT_TRUE(log->requests.empty());
}

// The close notice has no way to report a client it cannot build: the run stops.
TEST(ExchangeDeathTest, ACloseClientThatCannotBeBuiltIsAFatalStop) {
  EXPECT_EXIT((void)without_tls(AgentSettings{}).send_close_notice(), testing::ExitedWithCode(101),
              "failed to build the HTTPS client for the close notice: \"no TLS today\"");
}

TEST_F(Exchange, AnIpv6HostIsReachedWithOrWithoutBrackets) {
  for (const char* host : {"::1", "[::1]"}) {
    log = std::make_shared<FakeLog>();
    settings.host = host;
    settings.agent_account = AgentAccount::Service;
    ASSERT_EQ(path_of(fetch({FakeReply::of(ok_reply())})), "C:\\q.exe") << host;
    ASSERT_EQ(log->endpoints.size(), 1u);
    EXPECT_EQ(log->endpoints[0].host, "::1");
    EXPECT_EQ(log->endpoints[0].port, 9002);
    EXPECT_NE(log->requests[0].find("\r\nhost: [::1]:9002\r\n"), std::string::npos) << log->requests[0];
    ASSERT_TRUE(options && options->service_owner_refusal);
    EXPECT_EQ(*options->service_owner_refusal, "the agent at [::1]:9002 does not run as a system service");
  }
  EXPECT_EQ(agent_url(settings, "/info")->text(), "https://[::1]:9002/info");
}

TEST_F(Exchange, OneRedirectIsFollowedWithReferer) {
  ASSERT_EQ(path_of(fetch({FakeReply::of(redirect(302, "/v2/info#frag")), FakeReply::of(ok_reply())})), "C:\\q.exe");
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

TEST_F(Exchange, RedirectMethodsAndCredentials) {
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
    EXPECT_EQ(close({FakeReply::of(redirect(c.status, c.location)), FakeReply::of("HTTP/1.1 204 No Content\r\n\r\n")}),
              std::nullopt);
    ASSERT_EQ(log->requests.size(), 2u) << c.status;
    const std::string& second = log->requests[1];
    EXPECT_EQ(second.substr(0, second.find("\r\n")), c.request_line) << c.location;
    EXPECT_EQ(second.find("authorization: Basic dmVrOm1lazUwOTM=\r\n") != std::string::npos, c.authorization) << c.location;
    EXPECT_EQ(second.find("referer: " + std::string(kCloseUrl) + "\r\n") != std::string::npos, c.referer) << c.location;
    EXPECT_EQ(second.find("content-length"), std::string::npos);
  }
}

TEST_F(Exchange, TenRedirectsAreTooMany) {
  std::vector<FakeReply> replies;
  for (int i = 1; i <= 10; ++i) replies.push_back(FakeReply::of(redirect(302, "/r" + std::to_string(i))));
  replies.push_back(FakeReply::of(ok_reply()));
  expect_failure(fetch(replies), "Too many redirects", "https://127.0.0.1:9002/r9");
  EXPECT_EQ(log->requests.size(), 10u);

  // Nine redirects are still followed.
  log = std::make_shared<FakeLog>();
  replies.erase(replies.begin() + 9);
  EXPECT_EQ(path_of(fetch(replies)), "C:\\q.exe");
  EXPECT_EQ(log->requests.size(), 10u);
}

TEST_F(Exchange, RedirectLoopIsDetected) {
  expect_failure(fetch({FakeReply::of(redirect(302, "/a")), FakeReply::of(redirect(302, "/info"))}),
                 "Infinite redirect loop", "https://127.0.0.1:9002/a");
  EXPECT_EQ(log->requests.size(), 2u);
}

TEST_F(Exchange, RedirectWithoutUsableLocationIsTheReply) {
  const std::string doc = kDocument;
  for (const std::string& head : {std::string("HTTP/1.1 302 Found\r\n"),
                                  std::string("HTTP/1.1 302 Found\r\nlocation: http://[::1\r\n"),
                                  std::string("HTTP/1.1 301 Moved\r\nlocation: mailto:agent@example.com\r\n")}) {
    log = std::make_shared<FakeLog>();
    EXPECT_EQ(path_of(fetch({FakeReply::of(with_length(head, doc))})), "C:\\q.exe") << head;
    EXPECT_EQ(log->requests.size(), 1u);
  }
}

TEST(Credentials, BasicValue) {
  EXPECT_EQ(basic_credentials("vek", "mek5093"), "Basic dmVrOm1lazUwOTM=");
  EXPECT_EQ(basic_credentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_credentials("\xc3\xa9", ""), "Basic w6k6");
}

}  // namespace

}  // namespace qv
