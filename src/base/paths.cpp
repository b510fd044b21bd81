// Path rules of both systems, as pure functions over the bytes of a path.
#include "base/paths.h"

#include <cstddef>

namespace qv {

namespace winpath {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = path[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

namespace {

// The defaults describe a path without a prefix: length 0, so the root or the first component
// starts at offset 0.
struct Prefix {
  size_t length = 0;
  bool drive = false;     // a plain `C:`: the only prefix that is not rooted by itself
  bool verbatim = false;  // `\\?\...`: only `\` separates components
};

// Length of the component starting at `from`, ending at a separator or the end.
size_t component_end(std::string_view path, size_t from, bool verbatim) {
  size_t i = from;
  while (i < path.size() && !(path[i] == '\\' || (!verbatim && path[i] == '/'))) ++i;
  return i;
}

std::optional<Prefix> parse_prefix(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // Verbatim paths are taken literally, so only the exact `\\?\` form counts.
    if (path.substr(0, 4) == "\\\\?\\") {
      std::string_view rest = path.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        // The server name starts after the 8 characters of `\\?\UNC\`. In `\\?\UNC\srv\data\x` it
        // ends at 11 and the share at 16, the prefix length; without a share the prefix ends with
        // the server.
        size_t server = component_end(path, 8, true);
        size_t share = server < path.size() ? component_end(path, server + 1, true) : server;
        return Prefix{share, false, true};
      }
      // The drive flag stays false: a verbatim drive is rooted by itself, unlike a plain `C:`.
      if (is_drive(rest)) return Prefix{6, false, true};
      return Prefix{component_end(path, 4, true), false, true};
    }
    if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
      return Prefix{component_end(path, 4, false), false, false};
    }
    size_t server = component_end(path, 2, false);
    // A share prefix needs both names. `\\srv` and `\\srv\` have no prefix and count as merely
    // rooted, while `\\srv\data\x` has one of length 10.
    if (server == 2 || server == path.size()) return std::nullopt;
    size_t share = component_end(path, server + 1, false);
    if (share == server + 1) return std::nullopt;
    return Prefix{share, false, false};
  }
  if (is_drive(path)) return Prefix{2, true, false};
  return std::nullopt;
}

// Where the components after the prefix and any root begin.
struct Anatomy {
  Prefix prefix;
  bool has_root = false;
  size_t body = 0;
};

// For `C:\x` the body starts at 3 with a root, for `C:x` at 2 without one. `\\srv\data` is rooted
// even with no separator after it, and its body is empty.
Anatomy anatomy(std::string_view path) {
  Anatomy a;
  if (std::optional<Prefix> p = parse_prefix(path)) a.prefix = *p;
  const size_t at = a.prefix.length;
  const bool separator_here = at < path.size() && (path[at] == '\\' || (!a.prefix.verbatim && path[at] == '/'));
  a.has_root = separator_here || (a.prefix.length > 0 && !a.prefix.drive);
  a.body = separator_here ? at + 1 : at;
  return a;
}

bool separates(const Anatomy& a, char c) { return c == '\\' || (!a.prefix.verbatim && c == '/'); }

}  // namespace

bool has_prefix(std::string_view path) { return parse_prefix(path).has_value(); }

// Both parts are needed: `\x` lacks the drive, and `C:x` depends on that drive's current
// directory.
bool is_absolute(std::string_view path) {
  Anatomy a = anatomy(path);
  return a.prefix.length > 0 && a.has_root;
}

// A path with a prefix replaces the base, even a drive-relative `D:x`. A rooted one keeps only the
// base's prefix: `C:\a` and `\b` give `C:\b`.
OsString join(std::string_view base, std::string_view path) {
  Anatomy added = anatomy(path);
  if (added.prefix.length > 0) return OsString(path);
  if (added.has_root) {
    OsString joined(base.substr(0, anatomy(base).prefix.length));
    joined += path;
    return joined;
  }
  OsString joined(base);
  // `C:` and `x` must give `C:x`; a separator between them would turn a drive-relative path into
  // an absolute one.
  const bool bare_drive = is_drive(base) && base.size() == 2;
  // In a verbatim base a trailing "/" is part of a name, not a separator.
  if (!base.empty() && !separates(anatomy(base), base.back()) && !bare_drive) joined += '\\';
  joined += path;
  return joined;
}

// Drops trailing separators, the last name, then the separators before it, never going below the
// body: `C:\a\b\` gives `C:\a`, and `C:\a` gives `C:\`. A single relative name gives an empty
// string, not nothing.
std::optional<OsString> parent(std::string_view path) {
  Anatomy a = anatomy(path);
  size_t end = path.size();
  while (end > a.body && separates(a, path[end - 1])) --end;
  if (end == a.body) return std::nullopt;
  while (end > a.body && !separates(a, path[end - 1])) --end;
  while (end > a.body && separates(a, path[end - 1])) --end;
  return OsString(path.substr(0, end));
}

std::optional<std::string_view> file_name(std::string_view path) {
  Anatomy a = anatomy(path);
  size_t end = path.size();
  while (end > a.body && separates(a, path[end - 1])) --end;
  size_t begin = end;
  while (begin > a.body && !separates(a, path[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  // A view into the caller's characters, valid only as long as they are.
  return path.substr(begin, end - begin);
}

}  // namespace winpath

namespace posixpath {

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

OsString join(std::string_view base, std::string_view path) {
  if (is_absolute(path)) return OsString(path);
  OsString joined(base);
  // An empty base adds no slash, which would make the result absolute. An empty path still leaves
  // one at the end: `a` becomes `a/`.
  if (!base.empty() && base.back() != '/') joined += '/';
  joined += path;
  return joined;
}

std::optional<OsString> parent(std::string_view path) {
  // The leading slash lies outside the body and survives the trimming, so `/a` gives `/`, while
  // `/` itself has no parent.
  const size_t body = is_absolute(path) ? 1 : 0;
  size_t end = path.size();
  while (end > body && path[end - 1] == '/') --end;
  if (end == body) return std::nullopt;
  while (end > body && path[end - 1] != '/') --end;
  while (end > body && path[end - 1] == '/') --end;
  return OsString(path.substr(0, end));
}

std::optional<std::string_view> file_name(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t begin = end;
  while (begin > 0 && path[begin - 1] != '/') --begin;
  // Reached with an empty path or one of slashes only, as no name is left after the trimming.
  if (begin == end) return std::nullopt;
  return path.substr(begin, end - begin);
}

}  // namespace posixpath

}  // namespace qv
