// Address parsing, resolution, redaction and form encoding.
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace velto::http {
namespace {

// Checks address handling from raw text to a parsed URL and on to what is made from it: redirect
// targets, origin comparison and a form fit for logs, and also the encoding of form bodies.
// Resolution and origin checks work on parsed URLs, while redaction starts from raw text and can
// fail.
TEST(HttpUrl, ParsesAbsoluteAddresses) {
  struct Case {
    const char* in;
    const char* text;
    const char* scheme;
    const char* host;
    int port;
  };
  // The text keeps the host's letter case, while the host field is lower-cased for comparing and
  // holds an IPv6 address without its brackets. A missing port is filled in from the scheme. Outer
  // blanks are trimmed; inner ones become %20.
  const Case cases[] = {
      {"http://example.org", "http://example.org/", "http", "example.org", 80},
      {"HTTPS://Example.ORG:8443/a/b?c=d#e", "https://Example.ORG:8443/a/b?c=d#e", "https", "example.org", 8443},
      {"  http://h/x  ", "http://h/x", "http", "h", 80},
      {"http://h/a b/\xc3\xa9?q=a b", "http://h/a%20b/%C3%A9?q=a%20b", "http", "h", 80},
      {"http://[::1]:8080/", "http://[::1]:8080/", "http", "::1", 8080},
  };
  for (const Case& c : cases) {
    auto u = parse_url(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->text, c.text) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
  }
}

TEST(HttpUrl, RefusesWhatIsNotAnAbsoluteAddress) {
  // Control characters are refused rather than encoded, so a CR LF cannot carry a second line into
  // a request. Port 99999 is above 65535.
  for (const char* in : {"", "   ", "example.org/x", "/path", "http://", "http://h/a\r\nb", "http://h/\x7f",
                         "http://h:99999/"}) {
    EXPECT_FALSE(parse_url(in)) << in;
  }
  // Other schemes parse (so errors can name them) but are not fetched.
  auto file = parse_url("file:///etc/passwd");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->is_http());
  EXPECT_EQ(file->redacted, "file:///etc/passwd");
}

TEST(HttpUrl, ResolvesRedirectTargets) {
  auto base = parse_url("https://h.example/a/b/c?x=1");
  ASSERT_TRUE(base);
  // The base path /a/b/c loses its last segment before a relative path is added, so "d" gives
  // /a/b/d and "../d" gives /a/d. A bare query keeps the whole path and replaces x=1. Resolving
  // does not judge the scheme, so ftp comes through too.
  const std::pair<const char*, const char*> cases[] = {
      {"d", "https://h.example/a/b/d"},
      {"../d", "https://h.example/a/d"},
      {"/root", "https://h.example/root"},
      {"?y=2", "https://h.example/a/b/c?y=2"},
      {"//other.example/p", "https://other.example/p"},
      {"http://plain.example:81/", "http://plain.example:81/"},
      {"ftp://f.example/x", "ftp://f.example/x"},
  };
  for (const auto& [ref, expected] : cases) {
    auto r = resolve_url(*base, ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(r->text, expected) << ref;
  }
}

TEST(HttpUrl, OriginIsSchemeHostAndPort) {
  auto a = *parse_url("http://h.example/x");
  // A written default port equals a missing one; path and query do not count.
  EXPECT_TRUE(same_origin(a, *parse_url("http://H.EXAMPLE:80/y?z")));
  EXPECT_FALSE(same_origin(a, *parse_url("https://h.example/x")));
  EXPECT_FALSE(same_origin(a, *parse_url("http://h.example:8080/x")));
  EXPECT_FALSE(same_origin(a, *parse_url("http://g.example/x")));
}

TEST(HttpUrl, RedactionDropsSecrets) {
  // User info, query and fragment go, and so does the segment after each "/Session/". The match is
  // case-sensitive, so a lower-case "/session/" leaves its segment readable.
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h.example:8443/a?token=1#f", "https://h.example:8443/a"},
      {"http://h/Session/SID123/mail/1", "http://h/Session/\u2026/mail/1"},
      {"http://h/Session/SID123", "http://h/Session/\u2026"},
      {"http://h/Session/", "http://h/Session/"},
      {"http://h/x/Session/a/Session/b/", "http://h/x/Session/\u2026/Session/\u2026/"},
      {"http://h/session/visible", "http://h/session/visible"},
      {"HTTP://H", "http://H/"},
  };
  for (const auto& [in, out] : cases) {
    auto r = redact_url(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  EXPECT_FALSE(redact_url("not an address"));
}

TEST(HttpUrl, FormEncodingKeepsOnlyTheSafeBytes) {
  // A space becomes "+", so a real "+" has to become %2B. "~" is encoded here, while "*", "-", "."
  // and "_" stay.
  EXPECT_EQ(form_urlencode({{"userName", "a b&c=d"}, {"Password", "\xc3\xbc+*-._~%"}, {"SessionSkin", "Basic"}}),
            "userName=a+b%26c%3Dd&Password=%C3%BC%2B*-._%7E%25&SessionSkin=Basic");
  EXPECT_EQ(form_urlencode({}), "");
  // A pair of empty strings still writes its "=", unlike an empty list.
  EXPECT_EQ(form_urlencode({{"", ""}}), "=");
}

}  // namespace
}  // namespace velto::http
