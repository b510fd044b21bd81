// Console lines on standard output and standard error.
#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

namespace qv {

enum class Stream { Out, Err };

// Writes text to a stream. Standard output is line-buffered, standard error
// unbuffered. A missing stream drops the text; any other write failure is the
// fatal stop "failed printing to stdout|stderr: ...", reported at the caller's
// position.
void write_text(Stream stream, std::string_view text, std::source_location where = std::source_location::current());
// Writes the text and a single line feed.
void write_line(Stream stream, std::string_view line, std::source_location where = std::source_location::current());
// Passes on whatever standard output holds; failures are a fatal stop.
void flush_stdout(std::source_location where = std::source_location::current());
// Best-effort write for texts outside the console lines (the fatal-stop
// diagnostic, the parser's help, version and error texts): every failure is
// ignored. Standard output's pending text goes out first.
void write_text_ignoring_errors(Stream stream, std::string_view text);

}  // namespace qv
