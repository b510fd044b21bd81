// The launcher's only ways to end the process.
#pragma once

#include <source_location>
#include <string_view>

// Flushes standard output, then ends the process with the code.
[[noreturn]] void exit_process(int code);

// Fatal stop: a diagnostic naming thread 'main', the reason and the source
// position on standard error, a backtrace hint, stdout flushed, exit code 101.
[[noreturn]] void fatal_stop(std::string_view reason,
                             std::source_location where = std::source_location::current());

// Makes a failed allocation print "memory allocation of N bytes failed" and end
// the process at once. Called first thing in the entry.
void install_allocation_failure_handler();

// Platform half: prepares the process (POSIX: ignore SIGPIPE) and ends it.
void prepare_process();
[[noreturn]] void end_process_now(int code);
[[noreturn]] void fail_fast();
