// Windows events: the Application event log, source "quorvexdemo".
#include <windows.h>

#include <string>
#include <vector>

#include "base/wide.h"
#include "notify/event_log.h"

namespace qv {

namespace {

WORD event_type(EventLevel level) {
  switch (level) {
    case EventLevel::Error: return EVENTLOG_ERROR_TYPE;
    case EventLevel::Warning: return EVENTLOG_WARNING_TYPE;
    case EventLevel::Information: return EVENTLOG_INFORMATION_TYPE;
  }
  return EVENTLOG_ERROR_TYPE;
}

}  // namespace

void report_event(const LogEvent& event) noexcept {
  // An unregistered source works too: Event Viewer then shows the insertion
  // strings after its "description cannot be found" text.
  HANDLE source = RegisterEventSourceW(nullptr, L"quorvexdemo");
  if (source == nullptr) return;
  std::vector<std::wstring> strings;
  strings.reserve(event.fields.size());
  for (const std::string& text : event_strings(event)) strings.push_back(to_wide(text));
  std::vector<LPCWSTR> pointers;
  for (const std::wstring& text : strings) pointers.push_back(text.c_str());
  // The IDs carry no severity bits: the message table's entries have the same
  // plain numbers, and the type gives the level.
  (void)ReportEventW(source, event_type(event.level), 0, event.id, nullptr, static_cast<WORD>(pointers.size()), 0,
                     pointers.data(), nullptr);
  DeregisterEventSource(source);
}

}  // namespace qv
