/*
 * Parses, resolves and prints URLs. split_reference() cuts a text into views, parse_authority()
 * and set_tail() check or encode these and store them in a Url, and the public functions differ in
 * where the scheme and authority come from. The scheme must be set first, because the default port
 * and the "/" for an empty path depend on it. The text behind a Reference must outlive it. Stored
 * components are already encoded, so the printing methods only join them.
 */
#include "http/url.h"

#include <charconv>
#include <cstring>

#include "base/text_util.h"

namespace qv {

namespace {

struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The component split of RFC 3986 appendix B.
Reference split_reference(std::string_view text) {
  Reference ref;
  // Only a colon before any "/", "?" or "#" can end a scheme: "a/b:c" is a path, while
  // "localhost:80" has the scheme "localhost".
  size_t end_scheme = text.find_first_of(":/?#");
  if (end_scheme != std::string_view::npos && text[end_scheme] == ':' && valid_scheme(text.substr(0, end_scheme))) {
    ref.scheme = text.substr(0, end_scheme);
    text.remove_prefix(end_scheme + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    size_t end = text.find_first_of("/?#");
    ref.authority = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  size_t end_path = text.find_first_of("?#");
  ref.path = text.substr(0, end_path);
  text.remove_prefix(end_path == std::string_view::npos ? text.size() : end_path);
  if (!text.empty() && text[0] == '?') {
    size_t end = text.find('#');
    // In "?a=1#f" the '#' is at 4, so three characters from index 1 are taken: "a=1".
    ref.query = text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (!text.empty() && text[0] == '#') ref.fragment = text.substr(1);
  return ref;
}

// Bytes that may not travel as they are: controls, space, non-ASCII and the
// component's own delimiters. '%' stays, so existing escapes are kept.
std::string percent_encode(std::string_view text, const char* also) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // Works byte by byte: a space becomes "%20", and a character of two UTF-8 bytes becomes two
    // escapes.
    if (b <= 0x20 || b >= 0x7F || std::strchr(also, c) != nullptr) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

constexpr const char* kPathEncode = "\"<>`{}\\^|";
constexpr const char* kQueryEncode = "\"<>`{}\\^|";
constexpr const char* kFragmentEncode = "\"<>`";
// Also holds the delimiters of an authority, so a password "p@q" is kept as "p%40q" and the
// printed URL splits the same way again.
constexpr const char* kUserinfoEncode = "\"<>`{}\\^|/:;=@[]";

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

bool valid_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // A lone "0" is fine but "01" is not, as some readers take a leading zero for octal. Three
    // digits at most also keep value small.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

// RFC 3986 IPv6address: eight groups of one to four hex digits, one "::"
// standing for one or more zero groups, the last two groups possibly an IPv4
// address.
bool valid_ipv6(std::string_view text) {
  size_t compressed = text.find("::");
  // The second search starts one character further, so ":::" counts as two overlapping "::" and is
  // refused.
  if (compressed != std::string_view::npos && text.find("::", compressed + 1) != std::string_view::npos) return false;
  int groups = 0;
  auto count_groups = [&](std::string_view part, bool may_end_in_ipv4) {
    // Nothing on one side of "::" is allowed, as in "::1".
    if (part.empty()) return true;
    while (true) {
      size_t colon = part.find(':');
      std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
        // An IPv4 address fills 32 bits, the room of two groups, and can only be the last part.
        groups += 2;
        return valid_ipv4(group);
      }
      // An empty group comes from a colon at the start or end, as in "1:2:".
      if (group.empty() || group.size() > 4) return false;
      for (char c : group) {
        if (!is_hex(c)) return false;
      }
      ++groups;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (compressed == std::string_view::npos) return count_groups(text, true) && groups == 8;
  if (!count_groups(text.substr(0, compressed), false)) return false;
  if (!count_groups(text.substr(compressed + 2), true)) return false;
  return groups <= 7;
}

bool valid_reg_name_char(char c) { return is_alpha(c) || is_digit(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr; }

Status<std::string> parse_authority(std::string_view authority, Url& url) {
  // The last '@' ends the user information, so "u:p@q@h" gives the user "u", the password "p@q"
  // and the host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), kUserinfoEncode);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), kUserinfoEncode);
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string("invalid IPv6 address"));
    // The brackets stay part of the host, which lets it be printed before a port as it is.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(std::string("invalid IPv6 address"));
      port = rest.substr(1);
    }
    if (!valid_ipv6(host.substr(1, host.size() - 2))) return fail(std::string("invalid IPv6 address"));
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail(std::string("empty host"));
    for (char c : host) {
      if (!valid_reg_name_char(c)) return fail(std::string("invalid domain character"));
    }
  }
  // Lower case, so that hosts can be compared as plain strings, as the redirect code does to tell
  // one origin from another.
  url.host = to_ascii_lower(host);
  // The Url may be a copy of a base, whose port must not carry over to the new host. An empty
  // port, as in "h:", counts as none.
  url.port.reset();
  if (port && !port->empty()) {
    uint32_t number = 0;
    for (char c : *port) {
      if (!is_digit(c)) return fail(std::string("invalid port number"));
      number = number * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so number never gets past 655359 and cannot overflow however
      // many digits follow.
      if (number > 65535) return fail(std::string("invalid port number"));
    }
    if (number != default_port(url.scheme)) url.port = static_cast<uint16_t>(number);
  }
  return Ok{};
}

// Components of a reference whose scheme and authority are settled.
void set_tail(Url& url, std::string_view path, std::optional<std::string_view> query,
              std::optional<std::string_view> fragment) {
  // Dot segments go first, while the path is still as written. As '%' is left alone, a path taken
  // from a base that is already encoded comes through unchanged.
  url.path = percent_encode(remove_dot_segments(path), kPathEncode);
  if (url.path.empty() && url.is_http()) url.path = "/";
  // The Url may be a copy of a base, so an old query or fragment has to go even when there is no
  // new one.
  url.query.reset();
  if (query) url.query = percent_encode(*query, kQueryEncode);
  url.fragment.reset();
  if (fragment) url.fragment = percent_encode(*fragment, kFragmentEncode);
}

// Needs a reference that has a scheme. For http and https the authority is required too, so
// "http:foo" fails.
Result<Url, std::string> from_absolute(const Reference& ref) {
  Url url;
  url.scheme = to_ascii_lower(*ref.scheme);
  if (ref.authority) {
    if (Status<std::string> status = parse_authority(*ref.authority, url); !status) {
      return propagate(status);
    }
  } else if (url.is_http()) {
    return fail(std::string("empty host"));
  }
  set_tail(url, ref.path, ref.query, ref.fragment);
  return url;
}

// RFC 3986 5.2.3: merge a relative path with the base's.
std::string merge_paths(const Url& base, std::string_view path) {
  // The last segment of the base gives way to the new path: "/a/b" with "c" makes "/a/c".
  if (base.path.empty()) return "/" + std::string(path);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.path.substr(0, slash + 1) + std::string(path);
}

}  // namespace

uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }

// A port shows only where it is not the scheme's default, both in the "host" header and in the
// printed URL.
std::string Url::authority() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::request_target() const {
  std::string target = path.empty() ? "/" : path;
  if (query) target += "?" + *query;
  return target;
}

// Leaves out the user name, the password and the fragment, so the text can go to another server or
// into a failure detail.
std::string Url::referer_text() const {
  std::string out = scheme + "://" + authority() + path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (host.empty()) {
    // No authority ("mailto:x"): a path that starts with "//" is kept from
    // reading as one by a "/." in front.
    if (path.starts_with("//")) out += "/.";
  } else {
    out += "//";
  }
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += authority() + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Moves the input to the output one segment at a time, and ".." takes the last one back. For
// "/a/b/../c" the output grows to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // Takes "/." and leaves the second slash to begin the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      size_t slash = output.rfind('/');
      // With no segment left to take back, ".." has no effect, so "/../a" gives "/a".
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A segment carries its leading slash and stops before the next one, so the search has to
      // start behind its own.
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      std::string_view segment = input.substr(0, next);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

std::string url_host(std::string_view host) {
  // A colon in a bare host can only mean IPv6; without brackets it would read as the start of a
  // port.
  if (!host.starts_with('[') && host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

Result<Url, std::string> make_url(std::string_view scheme, std::string_view host, uint16_t port,
                                  std::string_view target) {
  Url url;
  url.scheme = to_ascii_lower(scheme);
  if (!valid_scheme(url.scheme)) return fail(std::string("invalid scheme"));
  const std::string authority = url_host(host) + ":" + std::to_string(port);
  // parse_authority() would take what stands before an '@' as user information and keep only the
  // rest as the host.
  if (host.find('@') != std::string_view::npos) return fail(std::string("invalid domain character"));
  if (Status<std::string> parsed = parse_authority(authority, url); !parsed) return propagate(parsed);
  if (!target.empty() && target[0] != '/' && target[0] != '?' && target[0] != '#') {
    return fail(std::string("invalid path: it must begin with \"/\""));
  }
  // Split as a reference after an authority, so that no colon in it can read as a scheme.
  const std::string reference = "//x" + std::string(target);
  // The "x" only fills the place of an authority and is not used. The views in ref point into the
  // local string above, which must live until set_tail() is done.
  const Reference ref = split_reference(reference);
  set_tail(url, ref.path, ref.query, ref.fragment);
  return url;
}

Result<Url, std::string> parse_url(std::string_view text) {
  Reference ref = split_reference(text);
  if (!ref.scheme) return fail(std::string("relative URL without a base"));
  return from_absolute(ref);
}

Result<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
  // Surrounding white space is not part of a reference.
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);

  Reference ref = split_reference(reference);
  // A reference with its own scheme takes nothing from the base.
  if (ref.scheme) return from_absolute(ref);

  // Starts from the base, so a reference with only a path keeps its scheme, user information, host
  // and port.
  Url target = base;
  if (ref.authority) {
    // parse_authority() sets these only where there is an '@', so those of the base would
    // otherwise go along to the new host.
    target.username.clear();
    target.password.clear();
    if (Status<std::string> status = parse_authority(*ref.authority, target); !status) {
      return propagate(status);
    }
    set_tail(target, ref.path, ref.query, ref.fragment);
    return target;
  }
  if (ref.path.empty()) {
    // An empty path keeps that of the base, and its query too unless the reference has one.
    // Against "/p?a", "?b" gives "/p?b" and "#f" gives "/p?a#f"; the base's fragment is never
    // kept.
    std::optional<std::string_view> query = ref.query;
    std::string base_query = base.query.value_or("");
    if (!query && base.query) query = base_query;
    std::string base_path = base.path;
    set_tail(target, base_path, query, ref.fragment);
    return target;
  }
  // Merging may leave dot segments, which set_tail() removes: "../d" against "/a/b/c" becomes
  // "/a/b/../d" and then "/a/d".
  std::string path = ref.path[0] == '/' ? std::string(ref.path) : merge_paths(base, ref.path);
  set_tail(target, path, ref.query, ref.fragment);
  return target;
}

}  // namespace qv
