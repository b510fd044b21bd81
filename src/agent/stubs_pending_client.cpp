// Placeholder bodies until this part of the room is built; removed by its implementation.
#include <cstdlib>

#include "agent/agent_client.h"

AgentSettings load_agent_settings(const OsString&) { std::abort(); }
Result<InfoDocument, ExchangeError> fetch_info_document(const AgentSettings&) { std::abort(); }
std::optional<ExchangeError> send_close_notice(const AgentSettings&) { std::abort(); }
