#include "src/base/url.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(ParseURLTest, Parts) {
  struct Case {
    const char* label;
    const char* raw;
    URL want;
  } cases[] = {
      {"full", "HTTPS://u%40x:p%3Aw@Example.com:8443/a%2Fb/c?x=1&y#fr%20ag",
       URL{.scheme = "https",
           .user =
               Userinfo{
                   .username = "u@x", .password = "p:w", .password_set = true},
           .host = "Example.com:8443",
           .path = "/a/b/c",
           .raw_path = "/a%2Fb/c",
           .raw_query = "x=1&y",
           .fragment = "fr ag"}},
      {"fragment kept as written", "http://h#a%2Fb",
       URL{.scheme = "http",
           .host = "h",
           .fragment = "a/b",
           .raw_fragment = "a%2Fb"}},
      {"user without password", "http://me@h/",
       URL{.scheme = "http",
           .user = Userinfo{.username = "me"},
           .host = "h",
           .path = "/"}},
      {"empty user", "http://@h",
       URL{.scheme = "http", .user = Userinfo{}, .host = "h"}},
      {"host and port without scheme", "example.com:9529",
       URL{.scheme = "example.com", .opaque = "9529"}},
      {"mailto", "mailto:someone@example.com",
       URL{.scheme = "mailto", .opaque = "someone@example.com"}},
      {"no authority", "file:/etc/hosts",
       URL{.scheme = "file", .path = "/etc/hosts", .omit_host = true}},
      {"empty authority", "https:///p", URL{.scheme = "https", .path = "/p"}},
      {"relative", "/a/b?q", URL{.path = "/a/b", .raw_query = "q"}},
      {"protocol relative", "//h:1/p", URL{.host = "h:1", .path = "/p"}},
      {"force query", "http://h/?",
       URL{.scheme = "http", .host = "h", .path = "/", .force_query = true}},
      {"two question marks", "http://h/??",
       URL{.scheme = "http", .host = "h", .path = "/", .raw_query = "?"}},
      {"empty fragment", "http://h#", URL{.scheme = "http", .host = "h"}},
      {"ipv6 with zone", "http://[fe80::1%25en0]:80/",
       URL{.scheme = "http", .host = "[fe80::1%en0]:80", .path = "/"}},
      {"star", "*", URL{.path = "*"}},
      {"empty", "", URL{}},
      {"non-ascii host", "http://例え.jp/",
       URL{.scheme = "http", .host = "例え.jp", .path = "/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<URL> u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.want.scheme);
    EXPECT_EQ(u->opaque, c.want.opaque);
    EXPECT_EQ(u->user, c.want.user);
    EXPECT_EQ(u->host, c.want.host);
    EXPECT_EQ(u->path, c.want.path);
    EXPECT_EQ(u->raw_path, c.want.raw_path);
    EXPECT_EQ(u->omit_host, c.want.omit_host);
    EXPECT_EQ(u->force_query, c.want.force_query);
    EXPECT_EQ(u->raw_query, c.want.raw_query);
    EXPECT_EQ(u->fragment, c.want.fragment);
    EXPECT_EQ(u->raw_fragment, c.want.raw_fragment);
  }
}

TEST(ParseURLTest, Errors) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"http://a b/",
       R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://h:port/",
       R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/",
       R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://u s@h/", R"(parse "http://u s@h/": net/url: invalid userinfo)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c:d", ""},  // a scheme, so "b/c:d" is opaque
      {"1a:b",
       R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\n",
       "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(ParseURLTest, HostnamePortAndString) {
  struct Case {
    const char* raw;
    const char* hostname;
    const char* port;
    const char* text;
  } cases[] = {
      {"HTTP://h:80/a%2Fb?q#f", "h", "80", "http://h:80/a%2Fb?q#f"},
      {"http://[::1]:9/", "::1", "9", "http://[::1]:9/"},
      {"http://u:p%40@h", "h", "", "http://u:p%40@h"},
      {"http://h/a b", "h", "", "http://h/a%20b"},
      {"file:/x", "", "", "file:/x"},
      {"mailto:a@b", "", "", "mailto:a@b"},
      {"http://h/?", "h", "", "http://h/?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->String(), c.text);
  }
}

TEST(QueryTest, EscapeParseEncode) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(QueryUnescape("a+b%26").value_or("?"), "a b&");
  EXPECT_EQ(PathUnescape("a+b%20").value_or("?"), "a+b ");
  EXPECT_EQ(QueryUnescape("%g1").error().message(),
            R"(invalid URL escape "%g1")");

  Error err;
  URLValues v = ParseQuery("sr=c&sig=a%2Bb&sr=d&&bad=%zz&e&b=%zq", &err);
  EXPECT_EQ(err.message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(v, (URLValues{{"sr", {"c", "d"}}, {"sig", {"a+b"}}, {"e", {""}}}));
  EXPECT_EQ(EncodeQuery(v), "e=&sig=a%2Bb&sr=c&sr=d");

  // A semicolon is reported over any earlier decoding failure.
  v = ParseQuery("a=%zz&b;c=1&d=2", &err);
  EXPECT_EQ(err.message(), "invalid semicolon separator in query");
  EXPECT_EQ(v, (URLValues{{"d", {"2"}}}));
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    const char* label;
    const char* in;
    HostPort want;
    const char* err;
  } cases[] = {
      {"host and port", "127.0.0.1:1514", {"127.0.0.1", "1514"}, ""},
      {"empty host", ":1514", {"", "1514"}, ""},
      {"empty port", "h:", {"h", ""}, ""},
      {"name", "localhost:http", {"localhost", "http"}, ""},
      {"ipv6", "[::1]:80", {"::1", "80"}, ""},
      {"ipv6 with zone", "[fe80::1%en0]:80", {"fe80::1%en0", "80"}, ""},
      {"no port",
       "127.0.0.1",
       {},
       "address 127.0.0.1: missing port in address"},
      {"empty", "", {}, "missing port in address"},
      {"bare ipv6", "::1", {}, "address ::1: too many colons in address"},
      {"ipv6 without port",
       "[::1]",
       {},
       "address [::1]: missing port in address"},
      {"ipv6 unclosed",
       "[::1:80",
       {},
       "address [::1:80: missing ']' in address"},
      {"ipv6 extra colon",
       "[::1]::80",
       {},
       "address [::1]::80: too many colons in address"},
      {"ipv6 junk",
       "[::1]x:80",
       {},
       "address [::1]x:80: missing port in address"},
      {"stray open", "a[b:80", {}, "address a[b:80: unexpected '[' in address"},
      {"stray close",
       "ab]:80",
       {},
       "address ab]:80: unexpected ']' in address"},
      {"url", "tcp://h:1", {}, "address tcp://h:1: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<HostPort> got = SplitHostPort(c.in);
    if (*c.err != 0) {
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitHostPortTest, MoreCases) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // empty: no error
  } cases[] = {
      {"h:80", "h", "80", ""},
      {"[::1]:9", "::1", "9", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"[]:", "", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:8:9", "", "", "address [::1]:8:9: too many colons in address"},
      {"[::1]x:9", "", "", "address [::1]x:9: missing port in address"},
      {"[h:80", "", "", "address [h:80: missing ']' in address"},
      {"h[:80", "", "", "address h[:80: unexpected '[' in address"},
      {"h]:80", "", "", "address h]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<HostPort> hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.error().message(), c.err);
    if (hp.ok()) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

// The normal and abnormal examples of RFC 3986, section 5.4, against its
// base, and the cases a next-page link takes.
TEST(ResolveReferenceTest, Rfc3986Examples) {
  const Result<URL> root = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(root.ok());
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"http:g", "http:g"},
      {"https://u@h:1/x/../y?z", "https://u@h:1/y?z"},
      {"/items?cursor=a%2Fb", "http://a/items?cursor=a%2Fb"},
  };
  for (const auto& c : cases) {
    const Result<URL> ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(root->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace quorvane::base
