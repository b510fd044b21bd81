// Path rules and file-system queries used to find the data directory and programs.
#pragma once

#include <optional>
#include <string_view>

#include "base/os_string.h"

namespace qv {

// Windows path rules as pure functions over WTF-8 strings, used on every
// system so that they can be tested anywhere.
namespace winpath {
// `\` or `/`.
bool is_separator(char c);
// Starts with a drive letter and a colon (`C:`).
bool is_drive(std::string_view path);
bool has_prefix(std::string_view path);
bool is_absolute(std::string_view path);
OsString join(std::string_view base, std::string_view path);
// The parent folder, or nothing for an empty path, a bare root or a drive.
std::optional<OsString> parent(std::string_view path);
// The last component (trailing separators ignored), or nothing when there is none.
std::optional<std::string_view> file_name(std::string_view path);
}  // namespace winpath

// The same operations by POSIX rules.
namespace posixpath {
bool is_absolute(std::string_view path);
OsString join(std::string_view base, std::string_view path);
std::optional<OsString> parent(std::string_view path);
std::optional<std::string_view> file_name(std::string_view path);
}  // namespace posixpath

// This system's rules.
bool is_absolute_path(std::string_view path);
OsString join_path(std::string_view base, std::string_view path);
std::optional<OsString> parent_path(std::string_view path);
std::optional<std::string_view> path_file_name(std::string_view path);

// One set of rules as values, so that callers can be run by either system's rules.
struct PathRules {
  bool (*is_absolute)(std::string_view path);
  OsString (*join)(std::string_view base, std::string_view path);
  std::optional<OsString> (*parent)(std::string_view path);
};
inline constexpr PathRules kWindowsPathRules{winpath::is_absolute, winpath::join, winpath::parent};
inline constexpr PathRules kPosixPathRules{posixpath::is_absolute, posixpath::join, posixpath::parent};
inline constexpr PathRules kSystemPathRules{is_absolute_path, join_path, parent_path};

// Whether anything (file or directory) exists at the path, links followed.
bool path_exists(const OsString& path);
// The working directory, or nothing when it cannot be read.
std::optional<OsString> current_directory();
// The launcher's own program file, or nothing when it cannot be obtained.
std::optional<OsString> own_program_path();

}  // namespace qv
