// How a child program is described to Windows: its environment block, the
// program lookup over PATH and the command line. Pure functions, so the
// Windows rules are tested on every system. All text is WTF-8, as every
// OsString; it becomes UTF-16 only at the system call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_string.h"

namespace qv {

namespace winchild {

struct EnvironmentEntry {
  OsString name;
  OsString value;
};

// The entries of a block as GetEnvironmentStringsW returns it: "name=value"
// strings, each ended by a NUL, the list ended by an empty string (or by the
// end of the view). A leading "=" belongs to the name ("=C:=C:\x"); an entry
// without a separator is skipped.
std::vector<EnvironmentEntry> parse_environment_strings(std::string_view block);

// The child's variables: every inherited entry with its name in ASCII upper
// case, `name` set to `value` in place of any entry of that name in any case,
// sorted by name in UTF-16 unit order (the system's, not WTF-8's byte order).
// Of entries whose names differ only in case the later one wins.
std::vector<EnvironmentEntry> child_environment(std::vector<EnvironmentEntry> inherited, std::string_view name,
                                                std::string_view value);

// The block for CreateProcessW: "name=value" and a NUL for each entry, then one
// more NUL.
OsString environment_block(const std::vector<EnvironmentEntry>& entries);

// The value of a variable, its name matched without regard to ASCII case.
std::optional<OsString> find_variable(const std::vector<EnvironmentEntry>& entries, std::string_view name);

// The entries of a PATH value: split at ";" except within double quotes, the
// quotes dropped, empty entries kept.
std::vector<OsString> split_path_list(std::string_view path_value);

// The path with the extension of its last component replaced by "exe", or
// ".exe" appended when it has none. A path without a file name ("C:\", "..")
// is returned unchanged.
OsString with_exe_extension(std::string_view path);

// The first existing candidate of the PATH entries (the program joined onto
// each, with the "exe" extension), else the program unchanged.
OsString find_program(std::string_view program, const std::optional<OsString>& path_value,
                      const std::function<bool(const OsString&)>& exists);

// One item of a command line: enclosed in double quotes when `always_quote`,
// the item is empty, or it holds a space or a tab; a quote becomes \" with the
// backslashes before it doubled, and so do the backslashes before a closing quote.
void append_command_line_item(OsString& line, std::string_view item, bool always_quote);

// The program, always quoted, then each argument after one space.
OsString command_line(std::string_view program, const std::vector<OsString>& args);

}  // namespace winchild

}  // namespace qv
