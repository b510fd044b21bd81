#include "client/windows_child.h"

#include <map>

#include "base/os_string.h"
#include "base/paths.h"
#include "base/text_util.h"

namespace qv {

namespace winchild {

namespace {

using winpath::is_drive;
using winpath::is_separator;

}  // namespace

std::vector<EnvironmentEntry> parse_environment_strings(std::string_view block) {
  // NUL and "=" are ASCII, so they never stand inside a WTF-8 sequence.
  std::vector<EnvironmentEntry> entries;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\0', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view entry = block.substr(pos, end - pos);
    if (entry.empty()) break;
    pos = end + 1;
    // Per-drive working directories are stored as "=C:=C:\dir": the first
    // character is part of the name even when it is "=".
    size_t eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    entries.push_back({OsString(entry.substr(0, eq)), OsString(entry.substr(eq + 1))});
  }
  return entries;
}

std::vector<EnvironmentEntry> child_environment(std::vector<EnvironmentEntry> inherited, std::string_view name,
                                                std::string_view value) {
  // Keyed by the UTF-16 units: std::u16string compares them as unsigned
  // numbers, the ordinal order Windows expects of a sorted block. WTF-8's byte
  // order differs from it above U+FFFF.
  std::map<std::u16string, EnvironmentEntry> sorted;
  auto put = [&sorted](std::string_view entry_name, OsString entry_value) {
    OsString upper = to_ascii_upper(entry_name);
    std::u16string key = wtf8_to_utf16(upper);
    sorted.insert_or_assign(std::move(key), EnvironmentEntry{std::move(upper), std::move(entry_value)});
  };
  for (EnvironmentEntry& entry : inherited) put(entry.name, std::move(entry.value));
  put(name, OsString(value));

  std::vector<EnvironmentEntry> entries;
  entries.reserve(sorted.size());
  for (auto& [key, entry] : sorted) entries.push_back(std::move(entry));
  return entries;
}

OsString environment_block(const std::vector<EnvironmentEntry>& entries) {
  OsString block;
  for (const EnvironmentEntry& entry : entries) {
    block += entry.name;
    block += '=';
    block += entry.value;
    block += '\0';
  }
  // An empty block still needs its pair of NULs.
  if (block.empty()) block += '\0';
  block += '\0';
  return block;
}

std::optional<OsString> find_variable(const std::vector<EnvironmentEntry>& entries, std::string_view name) {
  for (const EnvironmentEntry& entry : entries) {
    if (equals_ignoring_ascii_case(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

std::vector<OsString> split_path_list(std::string_view path_value) {
  // Quotes let an entry hold ";" ("C:\some;dir"); they are never part of a
  // Windows path name, so dropping them loses nothing.
  std::vector<OsString> entries(1);
  bool quoted = false;
  for (char c : path_value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

OsString with_exe_extension(std::string_view path) {
  size_t root = is_drive(path) ? 2 : 0;
  size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  size_t start = end;
  while (start > root && !is_separator(path[start - 1])) --start;
  std::string_view name = path.substr(start, end - start);
  if (name.empty() || name == "." || name == "..") return OsString(path);

  // A leading dot starts a name (".config"), not an extension.
  size_t dot = name.rfind('.');
  size_t stem_end = (dot == std::string_view::npos || dot == 0) ? end : start + dot;
  OsString out(path.substr(0, stem_end));
  out += ".exe";
  return out;
}

OsString find_program(std::string_view program, const std::optional<OsString>& path_value,
                      const std::function<bool(const OsString&)>& exists) {
  if (path_value) {
    for (const OsString& entry : split_path_list(*path_value)) {
      OsString candidate = with_exe_extension(winpath::join(entry, program));
      if (exists(candidate)) return candidate;
    }
  }
  return OsString(program);
}

void append_command_line_item(OsString& line, std::string_view item, bool always_quote) {
  const bool quote = always_quote || item.empty() || item.find_first_of(" \t") != std::string_view::npos;
  if (quote) line += '"';
  // The receiving side's splitting rules only give backslashes a meaning right
  // before a quote; elsewhere they pass as they are.
  size_t backslashes = 0;
  for (char c : item) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    line.append(backslashes, '\\');
    line += '"';
  }
}

OsString command_line(std::string_view program, const std::vector<OsString>& args) {
  OsString line;
  append_command_line_item(line, program, true);
  for (const OsString& arg : args) {
    line += ' ';
    append_command_line_item(line, arg, false);
  }
  return line;
}

}  // namespace winchild

}  // namespace qv
