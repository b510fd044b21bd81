#include "agent/agent_client.h"

#include "agent/agent_exchange.h"
#include "agent/base64.h"
#include "notify/process_exit.h"
#include "notify/quote.h"

namespace {

ConnectorOptions connector_options(const AgentSettings& settings) {
  ConnectorOptions options;
  options.pinned_sha256 = settings.agent_cert_sha256;
  if (settings.agent_account == AgentAccount::Service) {
    options.service_owner_refusal =
        "the agent at " + settings.host + ":" + std::to_string(settings.port) + " does not run as a system service";
  }
  return options;
}

}  // namespace

std::string agent_url(const AgentSettings& settings, const std::string& path) {
  return settings.scheme + "://" + settings.host + ":" + std::to_string(settings.port) + path;
}

std::string basic_credentials(const std::string& user, const std::string& password) {
  return "Basic " + base64_encode(user + ":" + password);
}

Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings& settings, ConnectorResult connector,
                                                        const HttpTimeouts& timeouts) {
  if (!connector) return fail(ExchangeError{std::move(connector.error()), std::nullopt, std::nullopt});
  Result<std::string, ExchangeError> body = [&]() -> Result<std::string, ExchangeError> {
    // The client and its reply end with this scope, before the body is parsed.
    HttpClient client(std::move(connector.value()), timeouts);
    Result<HttpResponse, ExchangeError> response = client.send(HttpRequest{"GET", agent_url(settings, settings.info_path), {}});
    if (!response) return fail(std::move(response.error()));
    return response->read_body();
  }();
  if (!body) return fail(std::move(body.error()));
  Result<InfoDocument, std::string> document = parse_info_document(*body);
  if (!document) return fail(ExchangeError{std::move(document.error()), std::nullopt, std::nullopt});
  // Swapped into place: moving the recursive variant into a new Result makes
  // GCC 12 warn of uninitialised members that are not.
  Result<InfoDocument, ExchangeError> result{InfoDocument{}};
  std::swap(result.value(), document.value());
  return result;
}

std::optional<ExchangeError> send_close_notice(const AgentSettings& settings, ConnectorResult connector,
                                               const HttpTimeouts& timeouts) {
  if (!connector) fatal_stop("failed to build the HTTPS client for the close notice: " + quote_text(connector.error()));
  HttpClient client(std::move(connector.value()), timeouts);
  HttpRequest request{"POST", agent_url(settings, settings.close_path),
                      {{"authorization", basic_credentials(settings.close_user, settings.close_password)}}};
  // The reply is released unread, whatever its status.
  Result<HttpResponse, ExchangeError> response = client.send(request);
  if (!response) return std::move(response.error());
  return std::nullopt;
}

Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings& settings) {
  return fetch_info_document(settings, make_system_connector(connector_options(settings)), HttpTimeouts{});
}

std::optional<ExchangeError> send_close_notice(const AgentSettings& settings) {
  return send_close_notice(settings, make_system_connector(connector_options(settings)), HttpTimeouts{});
}
