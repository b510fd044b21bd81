#include "notify/process_exit.h"

#include <cstdlib>
#include <string>

#include "base/outcome.h"
#include "base/result.h"
#include "notify/console.h"
#include "notify/event_log.h"
#include "notify/notify_internal.h"

namespace qv {

namespace {

bool backtrace_requested() {
  const char* value = std::getenv("QUORVEX_BACKTRACE");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace

void exit_process(int code) {
  flush_stdout();
  end_process_now(code);
}

void fatal_stop(std::string_view reason, std::source_location where) {
  // A stop while stopping (standard error itself failing, say) must not loop;
  // the first diagnostic is the one that matters.
  static bool stopping = false;
  if (stopping) end_process_now(outcome::kFatal);
  stopping = true;

  std::string text = "thread 'main' stopped: ";
  text += reason;
  text += ", ";
  text += where.file_name();
  text += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + '\n';
  write_text_ignoring_errors(Stream::Err, text);
  if (backtrace_requested()) {
    write_text_ignoring_errors(Stream::Err, "stack backtrace:\n");
    write_backtrace();
  } else {
    write_text_ignoring_errors(Stream::Err, "note: set QUORVEX_BACKTRACE=1 to print a backtrace\n");
  }
  // The administrator's copy, once the diagnostic is out.
  report_event(fatal_stop_event(reason, where));
  flush_stdout_ignoring_errors();
  end_process_now(outcome::kFatal);
}

void result_misused(std::string_view what, std::source_location where) { fatal_stop(what, where); }

}  // namespace qv
