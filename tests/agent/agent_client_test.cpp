// The agent's exchanges over the in-memory connector: what the agent protocol
// adds to the HTTP client (settings to URL, credentials, which exchange fails
// how). The client's own cases are in tests/http/http_client_test.cpp.
#include "agent/agent_client.h"
#include "agent/client_info.h"

#include <gtest/gtest.h>

#include "http/http_replies.h"
#include "transport/fake_transport.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInfoUrl = "https://127.0.0.1:9002/info";
constexpr const char* kCloseUrl = "https://127.0.0.1:9002/demo/t/quorvex-demo/close";

class Exchange : public testing::Test {
 protected:
  // A client whose every exchange plays these replies.
  AgentClient client(std::vector<FakeReply> replies) {
    return AgentClient(
        settings,
        [this, replies = std::move(replies)](
            const ConnectorOptions& options) -> Result<std::unique_ptr<Connector>, std::string> {
          this->options = options;
          return std::unique_ptr<Connector>(std::make_unique<FakeConnector>(replies, log));
        },
        timeouts);
  }
  Result<InfoReply, ExchangeError> fetch(std::vector<FakeReply> replies) {
    return client(std::move(replies)).fetch_info_document();
  }
  Result<CloseReply, ExchangeError> close_reply(std::vector<FakeReply> replies) {
    return client(std::move(replies)).send_close_notice();
  }
  std::optional<ExchangeError> close(std::vector<FakeReply> replies) {
    Result<CloseReply, ExchangeError> closed = close_reply(std::move(replies));
    if (closed) return std::nullopt;
    return std::move(closed.error());
  }
  static std::string path_of(const Result<InfoReply, ExchangeError>& document) {
    if (!document) return "<failed: " + document.error().message() + ">";
    Result<ClientInfo, DecodingError> info = decode_client_info(document.value().document);
    return info ? info.value().path : "<undecodable: " + info.error().message + ">";
  }
  // Fails the test unless the exchange failed with exactly this text at this URL.
  static void expect_failure(const Result<InfoReply, ExchangeError>& result, const std::string& message,
                             const std::optional<std::string>& url) {
    ASSERT_FALSE(result.ok()) << path_of(result);
    EXPECT_EQ(result.error().message(), url ? *url + ": " + message : message);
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
  // Any account may hold the agent's end unless the settings say otherwise.
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->require_service_owner);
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

TEST_F(Exchange, InfoExchangeFailuresReachTheCallerAsTheClientGivesThem) {
  // On the connection: at the info URL, with the cause.
  FakeReply refused;
  refused.connect_failure =
      ConnectFailure{ConnectFailure::Stage::Connect, IoError::custom(ErrorKind::ConnectionRefused, "refused")};
  Result<InfoReply, ExchangeError> connect = fetch({refused});
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().message(), std::string(kInfoUrl) + ": error trying to connect: refused");
  ASSERT_TRUE(connect.error().cause().has_value());
  EXPECT_EQ(connect.error().cause()->kind(), ErrorKind::ConnectionRefused);
  // In the body: without a URL.
  expect_failure(fetch({FakeReply::of("HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{}")}),
                 "error reading a body from connection: end of file before message length reached", std::nullopt);
  EXPECT_EQ(log->streams_alive, 0u);
}

TEST_F(Exchange, DocumentFailureCarriesTheReadersMessageOnly) {
  Result<InfoReply, ExchangeError> result = fetch({FakeReply::of(ok_reply("<html></html>"))});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), parse_info_document("<html></html>").error());
  EXPECT_EQ(result.error().cause(), std::nullopt);
}

TEST_F(Exchange, CloseNoticeHandsBackTheFinalReplysStatusAndTheCloseUrl) {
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
    Result<CloseReply, ExchangeError> closed = close_reply(std::move(replies));
    ASSERT_TRUE(closed.ok()) << closed.error().message();
    EXPECT_EQ(closed.value().status, c.status);
    // The URL the notice was sent to, as the settings make it, also after a redirect.
    EXPECT_EQ(closed.value().url, kCloseUrl);
  }
}

TEST_F(Exchange, RefusedCloseNoticeDisplaysTheCloseUrl) {
  FakeReply refused;
  refused.connect_failure =
      ConnectFailure{ConnectFailure::Stage::Connect, IoError::custom(ErrorKind::ConnectionRefused, "refused")};
  std::optional<ExchangeError> failure = close({refused});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), std::string(kCloseUrl) + ": error trying to connect: refused");
}

// What the connector says when the owner check refuses the agent's end.
FakeReply owner_refused() {
  FakeReply refused;
  refused.connect_failure = ConnectFailure{ConnectFailure::Stage::Owner, IoError::bare(ErrorKind::PermissionDenied)};
  return refused;
}

TEST_F(Exchange, RefusedOwnerIsTheRefusalTextWithoutUrl) {
  const std::string refusal = "the agent at 127.0.0.1:9002 does not run as a system service";
  settings.agent_account = AgentAccount::Service;
  const FakeReply refused = owner_refused();
  auto expect_refusal = [&](const ExchangeError& error) {
    EXPECT_EQ(error.message(), refusal);
    EXPECT_EQ(error.detail(), refusal);
    EXPECT_EQ(error.status(), std::nullopt);
    ASSERT_TRUE(error.cause().has_value());
    EXPECT_EQ(error.cause()->kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(error.cause()->display(), refusal);
  };

  Result<InfoReply, ExchangeError> info = fetch({refused});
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
    ASSERT_TRUE(options.has_value());
    EXPECT_TRUE(options->require_service_owner);
    // The owner's refusal names the agent as a person writes its address.
    Result<InfoReply, ExchangeError> refused = fetch({owner_refused()});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "the agent at [::1]:9002 does not run as a system service");
  }
  EXPECT_EQ(agent_url(settings, "/info").value().text(), "https://[::1]:9002/info");
}

// The messages are shared ("timed out" for either limit); the detail
// tells each class apart for the events, and no detail holds credentials.
TEST_F(Exchange, EachFailureClassHasItsOwnDetailAndTheStatusOfItsReply) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::string detail;
    std::optional<uint16_t> status;
  };
  auto stalled = [](std::string bytes) {
    FakeReply reply = FakeReply::of(std::move(bytes));
    reply.end = FakeReply::End::Stall;
    return reply;
  };
  FakeReply connect_timeout;
  connect_timeout.connect_failure = ConnectFailure{ConnectFailure::Stage::TimedOut, std::nullopt};
  FakeReply refused;
  refused.connect_failure =
      ConnectFailure{ConnectFailure::Stage::Connect, IoError::custom(ErrorKind::ConnectionRefused, "refused")};
  std::vector<FakeReply> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(FakeReply::of(redirect(307, "/r" + std::to_string(i))));
  const std::string with_user = "https://u:Pw-Secret@127.0.0.1:9002/a";
  const std::string html = "<html></html>";
  timeouts = {250ms, 400ms};
  const Case cases[] = {
      {"no head", {stalled("HTTP/1.1 200 OK\r\n")}, "no reply head within 250 ms", std::nullopt},
      {"no connection", {connect_timeout}, "no reply head within 250 ms", std::nullopt},
      {"body stalls",
       {stalled("HTTP/1.1 203 OK\r\ncontent-length: 100\r\n\r\n{")},
       "reply body not complete within 400 ms",
       203},
      {"ten redirects", ten, "too many redirects: 10 in a row, the last from https://127.0.0.1:9002/r9", 307},
      {"loop",
       {FakeReply::of(redirect(302, with_user)), FakeReply::of(redirect(301, with_user))},
       "redirect loop: https://127.0.0.1:9002/a redirects to https://127.0.0.1:9002/a, asked for before",
       301},
      {"status line",
       {FakeReply::of("HTTP/1.1 2x0 OK\r\n\r\n")},
       "malformed reply head: invalid HTTP status-code parsed",
       std::nullopt},
      {"head too large",
       {FakeReply::of("HTTP/1.1 200 OK\r\nx: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n")},
       "reply head larger than 65536 bytes",
       std::nullopt},
      {"too many fields",
       {FakeReply::of("HTTP/1.1 200 OK\r\n" +
                      [] {
                        std::string many;
                        for (int i = 0; i <= 100; ++i) many.append("x").append(std::to_string(i)).append(": 1\r\n");
                        return many;
                      }() +
                      "\r\n")},
       "reply head of more than 100 header fields",
       std::nullopt},
      {"framing",
       {FakeReply::of("HTTP/1.1 404 No\r\ncontent-length: 1x\r\n\r\n")},
       "malformed reply head: invalid HTTP header parsed",
       404},
      {"empty body", {FakeReply::of(ok_reply(""))}, "empty reply body", 200},
      {"not JSON",
       {FakeReply::of(with_length("HTTP/1.1 500 Oops\r\n", html))},
       "reply body is not JSON: " + parse_info_document(html).error(),
       500},
      {"not gzip",
       {FakeReply::of(with_length("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n", kDocument))},
       "incorrect header check",
       200},
      {"refused", {refused}, std::string(kInfoUrl) + ": error trying to connect: refused", std::nullopt},
  };
  for (const Case& c : cases) {
    log = std::make_shared<FakeLog>();
    Result<InfoReply, ExchangeError> result = fetch(c.replies);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().detail(), c.detail) << c.name;
    EXPECT_EQ(result.error().status(), c.status) << c.name;
  }

  settings.info_path = "info";
  EXPECT_EQ(fetch({}).error().detail(), "the agent's URL cannot be built: invalid path: it must begin with \"/\"");
  EXPECT_EQ(without_tls(settings).fetch_info_document().error().detail(),
            "the HTTPS client cannot be built: no TLS today");

  // The close notice's failures have theirs too; its reason names only the URL.
  Result<CloseReply, ExchangeError> closed = close_reply({stalled("HTTP/1.1 200 OK\r\n")});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), std::string(kCloseUrl) + ": timed out");
  EXPECT_EQ(closed.error().detail(), "no reply head within 250 ms");
}

TEST(LimitText, WholeSecondsOrMilliseconds) {
  EXPECT_EQ(limit_text(std::chrono::seconds(30)), "30 s");
  EXPECT_EQ(limit_text(1500ms), "1500 ms");
  EXPECT_EQ(limit_text(250ms), "250 ms");
  EXPECT_EQ(limit_text(std::chrono::minutes(2)), "120 s");
}

TEST(Credentials, BasicValue) {
  EXPECT_EQ(basic_credentials("vek", "mek5093"), "Basic dmVrOm1lazUwOTM=");
  EXPECT_EQ(basic_credentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_credentials("\xc3\xa9", ""), "Basic w6k6");
}

}  // namespace

}  // namespace qv
