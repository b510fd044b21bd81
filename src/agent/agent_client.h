// The HTTPS exchanges with the agent: one object built from the settings, one
// method an exchange. Each exchange builds its own connector and client and
// releases both, and every connection, before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_settings.h"
#include "agent/info_document.h"
#include "base/result.h"
#include "http/exchange_error.h"
#include "http/http_client.h"
#include "http/url.h"
#include "transport/transport.h"

namespace qv {

// A close notice that was answered: the reply's status and the URL the notice
// was sent to.
struct CloseReply {
  uint16_t status = 0;
  std::string url;
};

// An info exchange that was answered with a JSON text: the document read from
// the body and the reply's status, which the events report.
struct InfoReply {
  InfoDocument document;
  uint16_t status = 0;
};

// Builds the connector of one exchange: the system's, or a test's own. The
// failure is the construction message of the client.
using ConnectorFactory = std::function<Result<std::unique_ptr<Connector>, std::string>(const ConnectorOptions&)>;

class AgentClient {
 public:
  explicit AgentClient(AgentSettings settings, ConnectorFactory connectors = make_system_connector,
                       HttpTimeouts timeouts = {});

  // GET info_path; the reply body read as the info document, with the reply's
  // status. A connector that cannot be built, or a URL that cannot be made of
  // the settings, is an exchange error without URL or cause.
  Result<InfoReply, ExchangeError> fetch_info_document() const;

  // POST close_path with Basic credentials; of the reply only its status is
  // looked at, and it is returned. A connector that cannot be built is a fatal stop.
  Result<CloseReply, ExchangeError> send_close_notice() const;

 private:
  // The connector of one exchange; a refusal of its owner check is worded
  // there, as the agent's address is known here.
  Result<std::unique_ptr<Connector>, std::string> connector() const;
  // The request, its URL made of the settings first.
  Result<HttpRequest, ExchangeError> request(std::string method, std::string_view path, HttpHeaders headers = {}) const;

  AgentSettings settings_;
  ConnectorFactory connectors_;
  HttpTimeouts timeouts_;
};

// The request URL of an exchange, made from the settings' fields (an IPv6 host
// with or without its brackets). Fails with the URL parser's message.
Result<Url, std::string> agent_url(const AgentSettings& settings, std::string_view path);

// The agent's host:port as a person writes it, an IPv6 literal in brackets.
std::string agent_address(const AgentSettings& settings);

// "Basic " and the Base64 of user ":" password.
std::string basic_credentials(std::string_view user, std::string_view password);

}  // namespace qv
