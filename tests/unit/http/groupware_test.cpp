// The login's address and session-id rules and the proxy's method rule.
#include "commands/groupware_http.hpp"

#include <gtest/gtest.h>

namespace velto::commands {
namespace {

// Checks three text rules that need no server: the ending of a login address, the session id cut
// out of a Location value, and the method a proxied request gets. Any run of trailing slashes ends
// up as one, so an empty address becomes "/".
TEST(GroupwareRules, LoginAddressHasExactlyOneTrailingSlash) {
  EXPECT_EQ(login_address("https://h/web"), "https://h/web/");
  EXPECT_EQ(login_address("https://h/web/"), "https://h/web/");
  EXPECT_EQ(login_address("https://h/web///"), "https://h/web/");
  EXPECT_EQ(login_address(""), "/");
}

TEST(GroupwareRules, SessionIdFromLocation) {
  // The id runs from the first "/Session/" to the next slash or the end, so "?" and "#" stay in it
  // and "/Session/a/Session/b/" gives "a".
  const std::pair<const char*, const char*> ok[] = {
      {"https://h/Session/abc/frames", "abc"}, {"/Session/abc", "abc"}, {"/x/Session/a?b#c", "a?b#c"},
      {"/Session/a/Session/b/", "a"},
  };
  for (const auto& [loc, id] : ok) {
    auto r = session_id_from_location(loc);
    ASSERT_TRUE(r) << loc;
    EXPECT_EQ(*r, id) << loc;
  }
  // An empty id and a missing marker are separate errors. Letter case counts: "/session/abc" has
  // no marker.
  const std::pair<const char*, const char*> bad[] = {
      {"/Session/", "empty SID extracted from Location: /Session/"},
      {"/Session//x", "empty SID extracted from Location: /Session//x"},
      {"/session/abc", "no /Session/ in Location: /session/abc"},
      {"", "no /Session/ in Location: "},
  };
  for (const auto& [loc, text] : bad) {
    auto r = session_id_from_location(loc);
    ASSERT_FALSE(r) << loc;
    EXPECT_EQ(r.error().message, text) << loc;
  }
  EXPECT_TRUE(is_plain_location("/Session/a\tb ~"));
  EXPECT_FALSE(is_plain_location("/Session/\xc3\xa9"));
  EXPECT_FALSE(is_plain_location("/Session/a\x7f"));
}

TEST(GroupwareRules, ProxyMethods) {
  // U+017F, the long s, upper-cases to a plain S, so it reaches POST; ASCII-only upper-casing
  // would fall back to GET. Blanks are not trimmed.
  const std::pair<const char*, const char*> cases[] = {{"post", "POST"}, {"Put", "PUT"},   {"dElEtE", "DELETE"},
                                                       {"GET", "GET"},   {"head", "GET"},  {"PATCH", "GET"},
                                                       {"", "GET"},      {" POST", "GET"}, {"po\u017Ft", "POST"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(proxy_method(in), out) << in;
}

}  // namespace
}  // namespace velto::commands
