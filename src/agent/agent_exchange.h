// The two exchanges over a given connector, so tests can supply streams and
// short timeouts. The launcher's own entry points use the system's connector
// and 30-second timeouts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/agent_settings.h"
#include "agent/client_info.h"
#include "agent/exchange_error.h"
#include "agent/http_client.h"
#include "agent/transport.h"
#include "base/result.h"

using ConnectorResult = Result<std::unique_ptr<Connector>, std::string>;

// scheme://host:port + path, as the settings give them.
std::string agent_url(const AgentSettings& settings, const std::string& path);
// "Basic " and the Base64 of user ":" password.
std::string basic_credentials(const std::string& user, const std::string& password);

Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings& settings, ConnectorResult connector,
                                                        const HttpTimeouts& timeouts);
// A connector that failed to build is a fatal stop.
std::optional<ExchangeError> send_close_notice(const AgentSettings& settings, ConnectorResult connector,
                                               const HttpTimeouts& timeouts);
