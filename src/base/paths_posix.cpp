// File-system queries and path rules on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/arguments.h"
#include "base/paths.h"

namespace qv {

bool is_absolute_path(std::string_view path) { return posixpath::is_absolute(path); }
OsString join_path(std::string_view base, std::string_view path) { return posixpath::join(base, path); }
std::optional<OsString> parent_path(std::string_view path) { return posixpath::parent(path); }
std::optional<std::string_view> path_file_name(std::string_view path) { return posixpath::file_name(path); }

bool path_exists(const OsString& path) {
  // The system would see only the part before a NUL: some other path.
  if (path.find('\0') != OsString::npos) return false;
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<OsString> current_directory() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return OsString(buffer.data());
}

namespace {

std::optional<OsString> read_link(const char* path) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = ::readlink(path, buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    // A full buffer may mean a cut-off target.
    if (static_cast<size_t>(length) < buffer.size()) return OsString(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::optional<OsString> own_program_path() {
  if (std::optional<OsString> link = read_link("/proc/self/exe")) return link;
  // Without /proc, the program word names the file when it holds a directory part.
  std::vector<OsString> words = process_argument_words();
  if (words.empty() || words[0].find('/') == OsString::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(words[0].c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return OsString(resolved.get());
}

}  // namespace qv
