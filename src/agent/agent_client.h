// The two HTTPS exchanges with the agent.
#pragma once

#include <optional>

#include "agent/agent_settings.h"
#include "agent/client_info.h"
#include "agent/exchange_error.h"
#include "base/result.h"

// GET info_path; the reply body read as the info document. Every connection and
// the HTTPS client are released before it returns.
Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings& settings);

// POST close_path with Basic credentials; the reply is not read. A client that
// cannot be built is a fatal stop.
std::optional<ExchangeError> send_close_notice(const AgentSettings& settings);
