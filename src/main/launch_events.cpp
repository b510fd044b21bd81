#include "main/launch_events.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/version.h"

namespace qv {

namespace {

// The outcome first, the version last, what the kind says in between.
LogEvent event(uint16_t id, EventLevel level, int outcome, std::vector<EventField> fields) {
  // Field order matters, since the message's insertions are numbered: a refused agent gives
  // outcome, address, version, so a field added in between shifts those after it.
  fields.insert(fields.begin(), EventField{"outcome", std::to_string(outcome)});
  fields.push_back({"version", std::string(kLauncherVersion)});
  return {id, level, std::move(fields)};
}

// Every event of a kind has the same fields, for the Windows message's
// numbered insertions: a failure before any reply head gives "none".
std::string status_text(std::optional<uint16_t> status) { return status ? std::to_string(*status) : "none"; }

}  // namespace

LogEvent agent_refused_event(const AgentRefused& refused, int outcome) {
  return event(event_id::kAgentRefused, EventLevel::Error, outcome, {{"address", refused.address}});
}

LogEvent agent_failed_event(const AgentFailed& failed, int outcome) {
  return event(event_id::kAgentFailed, EventLevel::Error, outcome,
               {{"reason", failed.message},
                {"detail", failed.exchange.detail()},
                {"status", status_text(failed.exchange.status())}});
}

LogEvent record_invalid_event(const RecordInvalid& invalid, int outcome) {
  return event(event_id::kAgentFailed, EventLevel::Error, outcome,
               {{"reason", invalid.decoding.display()},
                {"detail", "the agent's document holds no valid client record: " + invalid.decoding.display()},
                {"status", status_text(invalid.status)}});
}

LogEvent settings_unusable_event(const SettingsUnusable& unusable, int outcome) {
  return event(event_id::kSettingsUnusable, EventLevel::Error, outcome, {{"reason", unusable.message}});
}

LogEvent data_missing_event(const DataMissing& missing, int outcome) {
  return event(event_id::kDataMissing, EventLevel::Error, outcome, {{"data_dir", missing.data_dir, FieldKind::OsPath}});
}

LogEvent close_failed_event(const ExchangeError& error) {
  return event(event_id::kCloseFailed, EventLevel::Warning, outcome::kSuccess,
               {{"reason", error.message()}, {"detail", error.detail()}, {"status", status_text(error.status())}});
}

LogEvent close_rejected_event(const CloseReply& reply) {
  // Does not check the status itself; run_launch calls it only from 400 up.
  return event(event_id::kCloseRejected, EventLevel::Warning, outcome::kSuccess,
               {{"status", std::to_string(reply.status)}, {"url", reply.url}});
}

LogEvent run_ended_event(const ExitStatus& status, std::chrono::milliseconds ran) {
  // The client's own exit status is only a field here; it does not change the run's outcome.
  return event(event_id::kRunEnded, EventLevel::Information, outcome::kSuccess,
               {{"client_status", exit_status_text(status)}, {"duration_ms", std::to_string(ran.count())}});
}

}  // namespace qv
