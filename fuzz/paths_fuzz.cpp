// The path rules of both systems on random paths, checked against what they
// promise of each other:
// - parent(p), when there is one, is a shorter prefix of p, as absolute as p,
//   and there is one exactly when p has a file name;
// - joining the file name f of p back onto parent(p), when f is a plain name
//   (no prefix and no root of its own, which a Windows name such as "c:x"
//   would have), keeps parent(p) as the prefix and gives a path whose file
//   name is f and whose parent is parent(p) again (by Windows rules it may be
//   that plus the separator join writes after a prefix such as "\\?\C:"),
//   except after a parent such as "\\server", which by Windows rules takes
//   the name as its share;
// - join(b, x) keeps b as the prefix when x is a plain relative path, and is x
//   itself when x is absolute (by Windows rules: when x has a prefix); a root
//   without a prefix ("\x") goes onto b's prefix.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "fuzz_support.h"

using namespace qv;

using fuzz::require;

namespace {

struct Rules {
  bool windows;
  bool (*is_absolute)(std::string_view);
  OsString (*join)(std::string_view, std::string_view);
  std::optional<OsString> (*parent)(std::string_view);
  std::optional<std::string_view> (*file_name)(std::string_view);

  bool is_separator(char c) const { return c == '/' || (windows && c == '\\'); }
  bool has_prefix(std::string_view path) const { return windows && winpath::has_prefix(path); }
  // Neither a prefix nor a root: what join puts after its base.
  bool is_plain(std::string_view path) const {
    return !has_prefix(path) && (path.empty() || !is_separator(path[0]));
  }
};

constexpr Rules kWindows{true, winpath::is_absolute, winpath::join, winpath::parent, winpath::file_name};
constexpr Rules kPosix{false, posixpath::is_absolute, posixpath::join, posixpath::parent, posixpath::file_name};

void check_parent(const Rules& rules, std::string_view path) {
  const std::optional<OsString> parent = rules.parent(path);
  const std::optional<std::string_view> name = rules.file_name(path);
  require(parent.has_value() == name.has_value());
  if (!parent) return;
  require(parent->size() < path.size() && path.starts_with(*parent));
  require(rules.is_absolute(*parent) == rules.is_absolute(path));
  require(!name->empty() && path.find(*name) != std::string_view::npos);

  if (!rules.is_plain(*name)) return;
  const OsString joined = rules.join(*parent, *name);
  require(joined.starts_with(*parent));
  if (rules.windows && !rules.file_name(joined)) {
    // "\\server" (or "\\?\UNC\server") and a name make a share: the whole
    // is one prefix.
    require(winpath::has_prefix(joined) && !winpath::parent(joined));
    return;
  }
  require(rules.file_name(joined) == name);
  const std::optional<OsString> again = rules.parent(joined);
  require(again.has_value());
  require(*again == *parent || (rules.windows && *again == *parent + "\\"));
}

void check_join(const Rules& rules, std::string_view base, std::string_view path) {
  const OsString joined = rules.join(base, path);
  if (rules.is_plain(path)) {
    require(joined.starts_with(base) && joined.ends_with(path));
  } else if (rules.has_prefix(path) || !rules.windows) {
    require(joined == path);
  } else {
    // A root without a prefix: the base's prefix, then the path.
    require(joined.ends_with(path) && base.starts_with(std::string_view(joined).substr(0, joined.size() - path.size())));
  }
  if (rules.is_absolute(path)) require(joined == path);
  if (rules.is_absolute(base) && rules.is_plain(path)) require(rules.is_absolute(joined));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Rules& rules = data[0] & 1 ? kPosix : kWindows;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = input.find('\0');
  const std::string_view base = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  check_parent(rules, base);
  check_parent(rules, path);
  check_join(rules, base, path);
  const OsString joined = rules.join(base, path);
  check_parent(rules, joined);
  return 0;
}
