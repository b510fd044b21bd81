#include "main/launch_events.h"

#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/version.h"
#include "notify/quote.h"

namespace qv {

namespace {

// The outcome first, the version last, what the kind says in between.
LogEvent event(uint16_t id, EventLevel level, int outcome, std::vector<EventField> fields) {
  fields.insert(fields.begin(), EventField{"outcome", std::to_string(outcome)});
  fields.push_back({"version", std::string(kLauncherVersion)});
  return {id, level, std::move(fields)};
}

}  // namespace

LogEvent agent_refused_event(const AgentRefused& refused) {
  return event(event_id::kAgentRefused, EventLevel::Error, outcome::kAgentRefused, {{"address", refused.address}});
}

LogEvent agent_failed_event(const AgentFailed& failed) {
  return event(event_id::kAgentFailed, EventLevel::Error, outcome::kFailed, {{"reason", failed.text}});
}

LogEvent record_invalid_event(const RecordInvalid& invalid) {
  return event(event_id::kAgentFailed, EventLevel::Error, outcome::kFailed,
               {{"reason", invalid.decoding.display()}});
}

LogEvent settings_unusable_event(const SettingsUnusable& unusable) {
  return event(event_id::kSettingsUnusable, EventLevel::Error, outcome::kFailed, {{"reason", unusable.problem}});
}

LogEvent data_missing_event(const DataMissing& missing) {
  return event(event_id::kDataMissing, EventLevel::Error, outcome::kDataMissing,
               {{"data_dir", quote_os(missing.data_dir), true}});
}

LogEvent close_failed_event(const ExchangeError& failure) {
  return event(event_id::kCloseFailed, EventLevel::Warning, outcome::kSuccess, {{"reason", failure.display()}});
}

LogEvent close_rejected_event(const CloseReply& reply) {
  return event(event_id::kCloseRejected, EventLevel::Warning, outcome::kSuccess,
               {{"status", std::to_string(reply.status)}, {"url", reply.url}});
}

LogEvent run_ended_event(const ExitStatus& status, std::chrono::milliseconds ran) {
  return event(event_id::kRunEnded, EventLevel::Information, outcome::kSuccess,
               {{"client_status", exit_status_text(status)}, {"duration_ms", std::to_string(ran.count())}});
}

}  // namespace qv
