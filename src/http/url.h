// Absolute URLs and reference resolution for the HTTP client (RFC 3986).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::string host;              // names in lower case; IPv6 literals keep their brackets
  std::optional<uint16_t> port;  // absent when not written or the scheme's default
  std::string path;              // "/" at least for http and https
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_http() const { return scheme == "http" || scheme == "https"; }
  // The written port, else the scheme's default (0 when it has none).
  uint16_t port_or_default() const;
  // scheme://[user[:password]@]host[:port]path[?query][#fragment], or
  // scheme:path[?query][#fragment] without an authority.
  std::string text() const;
  // text() without user name, password and fragment: the form a referer carries.
  std::string referer_text() const;
  // path[?query], the target of the request line.
  std::string request_target() const;
  // host[:port], the port only when written.
  std::string authority() const;
};

// Parses an absolute URL. The failure is the parser's message, e.g.
// "relative URL without a base", "empty host", "invalid port number".
Result<Url, std::string> parse_url(std::string_view text);

// The host as a URL writes it: an IPv6 literal given without its brackets
// gets them; anything else stays as it is.
std::string url_host(std::string_view host);

// The URL of an origin's target from its parts: the host a name, an IPv4
// literal, or an IPv6 literal with or without its brackets; the target a path
// (from "/") with an optional query. Fails like parse_url, or with "invalid
// path: ..." for a target that is not such a path.
Result<Url, std::string> make_url(std::string_view scheme, std::string_view host, uint16_t port,
                                  std::string_view target);

// Resolves a reference (absolute, network-path, absolute-path, relative-path,
// query or fragment only) against an absolute base URL.
Result<Url, std::string> resolve_url(const Url& base, std::string_view reference);

// Removes "." and ".." segments from an absolute path.
std::string remove_dot_segments(std::string_view path);

}  // namespace qv
