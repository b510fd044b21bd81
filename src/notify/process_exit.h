// The launcher's only ways to end the process, and what readies the process
// for the run.
#pragma once

#include <source_location>
#include <string_view>

namespace qv {

// Flushes standard output, then ends the process with the code.
[[noreturn]] void exit_process(int code);

// Fatal stop: a diagnostic naming thread 'main', the reason and the source
// position on standard error, a backtrace hint, stdout flushed, exit code 101.
[[noreturn]] void fatal_stop(std::string_view reason, std::source_location where = std::source_location::current());

// Prepares the process for the run (POSIX: SIGPIPE ignored, so a gone reader is
// a failed write). Called first thing in the entry.
void prepare_process();

}  // namespace qv
