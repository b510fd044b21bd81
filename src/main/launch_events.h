// The events a run reports: one for each way it ends badly, and, when the
// settings ask for it, one at the end of a run that reached the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/agent_client.h"
#include "base/os_string.h"
#include "client/client_launch.h"
#include "http/exchange_error.h"
#include "main/launch_error.h"
#include "notify/event_log.h"

namespace qv {

// The events of the ways a launch ends badly, each with the outcome code its
// row of launch_end gives.
// 1001: the agent's address.
LogEvent agent_refused_event(const AgentRefused& refused, int outcome);
// 1002: the message the box shows, the exchange's detail and its reply status.
LogEvent agent_failed_event(const AgentFailed& failed, int outcome);
// 1002: the decoding error's message, as the box shows it, and the status of
// the reply the document came in.
LogEvent record_invalid_event(const RecordInvalid& invalid, int outcome);
// 1003: the settings file's message, as the box shows it.
LogEvent settings_unusable_event(const SettingsUnusable& unusable, int outcome);
// 1004: the data directory's quoted form, as on the data-not-found line.
LogEvent data_missing_event(const DataMissing& missing, int outcome);
// 1005: the close-failure line's message, the exchange's detail and its reply status.
LogEvent close_failed_event(const ExchangeError& error);
// 1006: a close notice answered with a status of 400 or more, and its URL.
LogEvent close_rejected_event(const CloseReply& reply);
// 1008: the client's exit status as the status line gives it, and how long it ran.
LogEvent run_ended_event(const ExitStatus& status, std::chrono::milliseconds ran);

}  // namespace qv
