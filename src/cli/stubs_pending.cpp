// Placeholder bodies until this room is built; removed by its implementation.
#include <cstdlib>

#include "cli/command_line.h"
#include "cli/data_dir.h"
#include "cli/paths.h"

// Each body ends the process at once through std::abort, so a call to one cannot pass for a real
// answer. Because std::abort does not return, the bodies need no return statement, whatever their
// result type.
std::vector<OsString> process_argument_words() { std::abort(); }
CommandLineOutcome parse_command_line(const std::vector<OsString>&) { std::abort(); }
std::optional<std::string> read_command_line(const std::vector<OsString>&) { std::abort(); }
// A qualified definition has to match a declaration already made in winpath, so a signature that
// drifts from the header is caught when compiling.
bool winpath::has_prefix(std::string_view) { std::abort(); }
bool winpath::is_absolute(std::string_view) { std::abort(); }
OsString winpath::join(std::string_view, std::string_view) { std::abort(); }
std::optional<OsString> winpath::parent(std::string_view) { std::abort(); }
bool posixpath::is_absolute(std::string_view) { std::abort(); }
OsString posixpath::join(std::string_view, std::string_view) { std::abort(); }
std::optional<OsString> posixpath::parent(std::string_view) { std::abort(); }
bool is_absolute_path(std::string_view) { std::abort(); }
OsString join_path(std::string_view, std::string_view) { std::abort(); }
std::optional<OsString> parent_path(std::string_view) { std::abort(); }
bool path_exists(const OsString&) { std::abort(); }
std::optional<OsString> current_directory() { std::abort(); }
std::optional<OsString> own_program_path() { std::abort(); }
DataDir resolve_data_dir(const std::optional<std::string>&) { std::abort(); }
