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

// Prepares the process for the run, whatever the parent handed it (POSIX:
// SIGPIPE ignored, so a gone reader is a failed write; SIGCHLD at its default,
// so the client can be waited for; each closed descriptor 0, 1, 2 opened on
// /dev/null, so nothing of the run takes their numbers). Called first thing in
// the entry, before anything opens a descriptor; any program's entry may call it.
void prepare_process();

}  // namespace qv
