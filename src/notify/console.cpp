#include "notify/console.h"

#include <string>

#include "notify/notify_internal.h"
#include "notify/process_exit.h"

namespace qv {

namespace {

// Standard output is line-buffered: text after the last newline waits here.
struct StdoutBuffer {
  std::string pending;
  // Covers a process that ends by returning from main instead of exit_process.
  ~StdoutBuffer() {
    if (!pending.empty()) (void)write_to_stream(Stream::Out, pending);
  }
};

StdoutBuffer& stdout_buffer() {
  static StdoutBuffer buffer;
  return buffer;
}

std::string_view stream_name(Stream stream) { return stream == Stream::Out ? "stdout" : "stderr"; }

void write_or_stop(Stream stream, std::string_view data, const std::source_location& where) {
  Status<IoError> written = write_to_stream(stream, data);
  if (written) return;
  const IoError& error = written.error();
  // The fatal stop flushes standard output; what failed here must not be
  // tried a second time.
  if (stream == Stream::Out) stdout_buffer().pending.clear();
  fatal_stop("failed printing to " + std::string(stream_name(stream)) + ": " + error.display(), where);
}

}  // namespace

void write_text(Stream stream, std::string_view text, std::source_location where) {
  if (stream == Stream::Err) {
    write_or_stop(stream, text, where);
    return;
  }
  std::string& pending = stdout_buffer().pending;
  pending += text;
  std::size_t last_newline = pending.rfind('\n');
  if (last_newline == std::string::npos) return;
  std::string complete = pending.substr(0, last_newline + 1);
  pending.erase(0, last_newline + 1);
  write_or_stop(Stream::Out, complete, where);
}

void write_line(Stream stream, std::string_view line, std::source_location where) {
  // One write per line, so that an unbuffered stream gets it in one piece.
  std::string text(line);
  text += '\n';
  write_text(stream, text, where);
}

void flush_stdout(std::source_location where) {
  std::string& pending = stdout_buffer().pending;
  if (pending.empty()) return;
  std::string data = std::move(pending);
  pending.clear();
  write_or_stop(Stream::Out, data, where);
}

void flush_stdout_ignoring_errors() {
  std::string& pending = stdout_buffer().pending;
  if (pending.empty()) return;
  std::string data = std::move(pending);
  pending.clear();
  (void)write_to_stream(Stream::Out, data);
}

void write_text_ignoring_errors(Stream stream, std::string_view text) {
  if (stream == Stream::Out) flush_stdout_ignoring_errors();
  (void)write_to_stream(stream, text);
}

}  // namespace qv
