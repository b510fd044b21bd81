// What the platform halves of this room give its neutral files, and back.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "notify/console.h"
#include "notify/io_error.h"

namespace qv {

// Writes all of data to the stream's current handle. Nothing failed when the
// data went out or the stream is absent (the data is then dropped); the error
// of the failed write otherwise.
Status<IoError> write_to_stream(Stream stream, std::string_view data);

// Passes on whatever standard output holds and forgets it, ignoring failures:
// for the last moments of a fatal stop.
void flush_stdout_ignoring_errors();

// Writes a backtrace of the calling thread to standard error, ignoring failures.
void write_backtrace();

// Writes bytes to standard error without allocating memory, ignoring every
// failure; for reporting a failed allocation.
void write_stderr_raw(const char* data, std::size_t size) noexcept;

// Ends the process with the code at once; nothing is flushed.
[[noreturn]] void end_process_now(int code);
// Ends the process through the system's fail-fast service, releasing nothing.
[[noreturn]] void fail_fast();

}  // namespace qv
