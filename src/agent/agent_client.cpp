/*
 * Runs the info fetch and the close notice from one set of settings. Each builds a connector
 * through the factory, wraps it so that an owner refusal names the agent, makes the request from
 * the settings and sends it through a client that takes the connector over. The methods are const
 * and share just the settings, the factory and the timeouts. Failures come back as results, except
 * that a connector the close notice cannot build goes to fatal_stop.
 */
#include "agent/agent_client.h"

#include <utility>

#include "http/base64.h"
#include "notify/process_exit.h"
#include "notify/quote.h"

namespace qv {

namespace {

ConnectorOptions connector_options(const AgentSettings& settings) {
  ConnectorOptions options;
  options.pinned_sha256 = settings.agent_cert_sha256;
  // Any other account value leaves the owner check off.
  options.require_service_owner = settings.agent_account == AgentAccount::Service;
  return options;
}

// A connector whose refusal by the owner check names the agent: the one who
// asked for the check words it, and the HTTP client hands it on as it is.
class AgentConnector final : public Connector {
 public:
  AgentConnector(std::unique_ptr<Connector> inner, std::string address)
      : inner_(std::move(inner)), refusal_("the agent at " + address + " does not run as a system service") {}

  Result<std::unique_ptr<ByteStream>, ConnectFailure> open(const Endpoint& endpoint, Deadline deadline) override {
    Result<std::unique_ptr<ByteStream>, ConnectFailure> opened = inner_->open(endpoint, deadline);
    // Failures at other stages keep the cause they came with.
    if (!opened && opened.error().stage == ConnectFailure::Stage::Owner) {
      // Only the cause is replaced; the stage stays Owner, so a caller can still tell this refusal
      // from other failures.
      opened.error().cause = IoError::custom(ErrorKind::PermissionDenied, refusal_);
    }
    return opened;
  }

 private:
  std::unique_ptr<Connector> inner_;
  std::string refusal_;
};

}  // namespace

AgentClient::AgentClient(AgentSettings settings, ConnectorFactory connectors, HttpTimeouts timeouts)
    : settings_(std::move(settings)), connectors_(std::move(connectors)), timeouts_(timeouts) {}

Result<std::unique_ptr<Connector>, std::string> AgentClient::connector() const {
  Result<std::unique_ptr<Connector>, std::string> built = connectors_(connector_options(settings_));
  if (!built) return propagate(built);
  return std::unique_ptr<Connector>(
      std::make_unique<AgentConnector>(std::move(built).value(), agent_address(settings_)));
}

Result<HttpRequest, ExchangeError> AgentClient::request(std::string method, std::string_view path,
                                                        HttpHeaders headers) const {
  Result<Url, std::string> url = agent_url(settings_, path);
  if (!url) {
    // Composed before the next line moves the error text away.
    std::string detail = "the agent's URL cannot be built: " + url.error();
    return fail(ExchangeError::without_url(std::move(url).error()).with_detail(std::move(detail)));
  }
  return HttpRequest{std::move(method), std::move(url).value(), std::move(headers)};
}

Result<InfoReply, ExchangeError> AgentClient::fetch_info_document() const {
  Result<std::unique_ptr<Connector>, std::string> built = connector();
  if (!built) {
    std::string detail = "the HTTPS client cannot be built: " + built.error();
    return fail(ExchangeError::without_url(std::move(built).error()).with_detail(std::move(detail)));
  }
  uint16_t status = 0;
  // The lambda lets each step return early with its own error, while status, captured by
  // reference, outlives the client and stays 0 if no reply came.
  Result<std::string, ExchangeError> body = [&]() -> Result<std::string, ExchangeError> {
    Result<HttpRequest, ExchangeError> info = request("GET", settings_.info_path);
    if (!info) return propagate(info);
    // The client and its reply end with this scope, before the body is parsed.
    HttpClient client(std::move(built).value(), timeouts_);
    Result<HttpResponse, ExchangeError> response = client.send(info.value());
    if (!response) return propagate(response);
    // Kept before the body is read, because a body that fails to parse is reported with this
    // status. The value itself is not tested here.
    status = response.value().status();
    return response.value().read_body();
  }();
  if (!body) return propagate(body);
  Result<InfoDocument, std::string> document = parse_info_document(body.value());
  if (!document) {
    // An empty body gets its own wording in the detail; the parser's message still goes into the
    // error in both cases.
    std::string detail =
        body.value().empty() ? std::string("empty reply body") : "reply body is not JSON: " + document.error();
    return fail(ExchangeError::without_url(std::move(document).error()).with_detail(std::move(detail), status));
  }
  return InfoReply{std::move(document).value(), status};
}

Result<CloseReply, ExchangeError> AgentClient::send_close_notice() const {
  Result<std::unique_ptr<Connector>, std::string> built = connector();
  // The code below takes the connector out of the result unchecked, so it relies on this call not
  // returning.
  if (!built) fatal_stop("failed to build the HTTPS client for the close notice: " + quote_text(built.error()));
  HttpHeaders credentials{{"authorization", basic_credentials(settings_.close_user, settings_.close_password)}};
  Result<HttpRequest, ExchangeError> close = request("POST", settings_.close_path, std::move(credentials));
  if (!close) return propagate(close);
  // Declared before the response, so the response is destroyed first.
  HttpClient client(std::move(built).value(), timeouts_);
  // The body is released unread, whatever the status.
  Result<HttpResponse, ExchangeError> response = client.send(close.value());
  if (!response) return propagate(response);
  // The URL is the one the request was built with, not one read from the reply.
  return CloseReply{response.value().status(), close.value().url.text()};
}

Result<Url, std::string> agent_url(const AgentSettings& settings, std::string_view path) {
  return make_url(settings.scheme, settings.host, settings.port, path);
}

std::string agent_address(const AgentSettings& settings) {
  return url_host(settings.host) + ":" + std::to_string(settings.port);
}

// For user "a" and password "b" the joined text is "a:b" and the result "Basic YTpi".
std::string basic_credentials(std::string_view user, std::string_view password) {
  std::string joined(user);
  joined += ':';
  joined += password;
  return "Basic " + base64_encode(joined);
}

}  // namespace qv
