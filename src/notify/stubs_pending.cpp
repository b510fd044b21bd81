// Placeholder bodies until this room is built; removed by its implementation.
#include <cstdlib>

#include "notify/console.h"
#include "notify/io_error.h"
#include "notify/message_box.h"
#include "notify/os_string.h"
#include "notify/process_exit.h"
#include "notify/quote.h"

// The bodies that must return something call abort, which never returns, so they compile without
// making up a value and a caller never receives one.
std::string_view kind_name(ErrorKind) { std::abort(); }
std::string_view kind_description(ErrorKind) { std::abort(); }
IoError IoError::from_os(int32_t) { std::abort(); }
IoError IoError::bare(ErrorKind) { std::abort(); }
IoError IoError::custom(ErrorKind, std::string) { std::abort(); }
IoError IoError::custom(ErrorKind, ErrorPayload) { std::abort(); }
std::string IoError::display() const { std::abort(); }
std::string IoError::diagnostic() const { std::abort(); }
ErrorKind kind_for_os_code(int32_t) { std::abort(); }
ErrorKind kind_for_windows_code(int32_t) { std::abort(); }
ErrorKind kind_for_errno(int32_t) { std::abort(); }
std::string os_error_message(int32_t) { std::abort(); }
int32_t last_os_error() { std::abort(); }
std::string quote_text(std::string_view) { std::abort(); }
std::string quote_os(std::string_view) { std::abort(); }
std::string quote_wtf8(std::string_view) { std::abort(); }
std::string quote_bytes(std::string_view) { std::abort(); }
bool is_grapheme_extend(char32_t) { std::abort(); }
bool is_printable(char32_t) { std::abort(); }
// The process ends inside the call before any of the text is written, and the caller's next
// statement is not reached.
void write_text(Stream, std::string_view) { std::abort(); }
void write_line(Stream, std::string_view) { std::abort(); }
void flush_stdout() { std::abort(); }
void write_stderr_ignoring_errors(std::string_view) { std::abort(); }
unsigned message_box_style(IconKind) { std::abort(); }
void show_message(std::string_view, std::string_view, IconKind) { std::abort(); }
// The header declares this function and fatal_stop as noreturn; abort keeps that promise, but the
// code passed in does not become the exit status.
void exit_process(int) { std::abort(); }
void fatal_stop(std::string_view, std::source_location) { std::abort(); }
// Unlike its neighbours this one returns normally, so a caller carries on with nothing changed.
void install_allocation_failure_handler() {}
// Also returns without effect: start-up can call it first thing and continue, and the handling of
// SIGPIPE stays as the process inherited it.
void prepare_process() {}
void end_process_now(int) { std::abort(); }
void fail_fast() { std::abort(); }
std::optional<std::string> os_to_unicode(std::string_view) { std::abort(); }
std::u16string wtf8_to_utf16(std::string_view) { std::abort(); }
std::string utf16_to_wtf8(std::u16string_view) { std::abort(); }
bool is_valid_utf8(std::string_view) { std::abort(); }
#include "notify/wide.h"
std::wstring to_wide(std::string_view) { std::abort(); }
OsString from_wide(std::wstring_view) { std::abort(); }
