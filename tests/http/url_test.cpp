/*
 * Checks URL parsing and reference resolution through tables of inputs and expected text.
 * parse_url gives either a Url, whose forms are read back through text, referer_text,
 * request_target, authority and port_or_default, or an error string that is compared word for
 * word. resolve_url takes a parsed base and a reference and reports failure in the same way. The
 * loops add a row's input to its expectations, so that a failing row can be told from the others.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace qv {

namespace {

TEST(Url, TextFormKeepsAPortThatIsNotTheDefault) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"https://127.0.0.1:9002/info", "https://127.0.0.1:9002/info"},
      {"https://127.0.0.1:443/info", "https://127.0.0.1/info"},
      {"HTTP://Agent.Local:80", "http://agent.local/"},
      {"https://u:p@h:1/a/./b/../c?q#f", "https://u:p@h:1/a/c?q#f"},
      {"https://[::1]:9002/x", "https://[::1]:9002/x"},
      {"https://h/a b", "https://h/a%20b"},
      // Without an authority there is no "//", and a path cannot begin with one.
      {"mailto:someone", "mailto:someone"},
      {"foo:a/./b/../c", "foo:a/c"},
      {"foo:/.//x?q#f", "foo:/.//x?q#f"},
      {"foo://h/x", "foo://h/x"},
  };
  for (const Case& c : cases) {
    Result<Url, std::string> url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url.value().text(), c.text) << c.input;
  }
  Result<Url, std::string> agent = parse_url("https://u:p@127.0.0.1:9002/info?x#top");
  // The referer form leaves out both the user information and the fragment; the request target
  // also leaves out the origin but keeps the query.
  EXPECT_EQ(agent.value().referer_text(), "https://127.0.0.1:9002/info?x");
  EXPECT_EQ(agent.value().request_target(), "/info?x");
  EXPECT_EQ(agent.value().authority(), "127.0.0.1:9002");
  EXPECT_EQ(agent.value().port_or_default(), 9002);
}

TEST(Url, ParserMessages) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"/info", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://127.0.0.1:9002info", "invalid port number"},
      {"https://127.0.0.1:65536/", "invalid port number"},
      {"https://:9002/info", "empty host"},
      {"https:/info", "empty host"},
      {"https://bad host/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[zz]/", "invalid IPv6 address"},
  };
  for (const Case& c : cases) {
    Result<Url, std::string> url = parse_url(c.input);
    ASSERT_FALSE(url.ok()) << c.input;
    EXPECT_EQ(url.error(), c.message) << c.input;
  }
}

// The reference resolution examples of RFC 3986 5.4, with an http base.
TEST(Url, ResolvesReferences) {
  // A relative path replaces what follows the last slash of /b/c/d;p, so g gives /b/c/g, while
  // ../../../g stops at the root and gives /g.
  Result<Url, std::string> base = parse_url("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* reference;
    const char* target;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"https://x:9002/y", "https://x:9002/y"},
      {" /g ", "http://a/g"},
  };
  for (const Case& c : cases) {
    Result<Url, std::string> target = resolve_url(base.value(), c.reference);
    ASSERT_TRUE(target.ok()) << c.reference << ": " << target.error();
    EXPECT_EQ(target.value().text(), c.target) << c.reference;
  }
  // The reference brings an authority of its own with an empty host, and the base's host does not
  // fill the gap.
  Result<Url, std::string> bad = resolve_url(base.value(), "//:80/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "empty host");
}

}  // namespace

}  // namespace qv
