// The callback request as the loopback listener reads it, and its answers.
#include <string>

#include <gtest/gtest.h>

#include "auth/callback.hpp"

namespace velto::auth {
namespace {

using P = CallbackParams;

// Only the first line of the request is read. Expected values stand in the order code, state,
// error; the rows write {} where a name did not occur and "" where it occurred without text.
// Decoding is for values only and touches nothing but valid %XX pairs: a+b%2Bc gives a+b+c, not a
// space, and %zz keeps its percent sign. If the decoded bytes are not UTF-8, the value falls back
// to its raw form, so %FF%FE stays as sent.
TEST(CallbackRequest, ParametersFromTheRequestLine) {
  struct Case {
    const char* name;
    std::string request;
    P params;
  } cases[] = {
      {"the callback", "GET /callback?code=abc&state=st_1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {"abc", "st_1", {}}},
      {"another path, other order, another method", "POST /x/y?state=st_1&code=abc HTTP/1.0\n", {"abc", "st_1", {}}},
      {"plus stays plus, %2B decodes to plus", "GET /callback?code=a+b%2Bc&state=s HTTP/1.1\r\n", {"a+b+c", "s", {}}},
      {"lower-case hex and a lone percent", "GET /?code=%2b%zz%&state=%41 HTTP/1.1\r\n", {"+%zz%", "A", {}}},
      {"decoded bytes that are not UTF-8 keep the raw value", "GET /?code=%FF%FE&state=s HTTP/1.1\r\n",
       {"%FF%FE", "s", {}}},
      {"decoded UTF-8 is taken", "GET /?error=caf%C3%A9 HTTP/1.1\r\n", {{}, {}, "caf\xc3\xa9"}},
      {"the last of a repeated name wins", "GET /?code=1&code=2&state=a&state= HTTP/1.1\r\n", {"2", "", {}}},
      {"a piece without = is an empty value", "GET /?code&state=s&error HTTP/1.1\r\n", {"", "s", ""}},
      {"names are not decoded", "GET /?%63ode=x&state=s HTTP/1.1\r\n", {{}, "s", {}}},
      {"names are case-sensitive", "GET /?Code=x&STATE=s&state=t HTTP/1.1\r\n", {{}, "t", {}}},
      {"only the first ? starts the query", "GET /?code=a?b&state=s HTTP/1.1\r\n", {"a?b", "s", {}}},
      {"no query", "GET /callback HTTP/1.1\r\n\r\n", {}},
      {"no target", "GET\r\n", {}},
      {"no line feed: the whole text is the line", "GET /?code=c&state=s", {"c", "s", {}}},
      {"later lines are not looked at", "GET /favicon.ico HTTP/1.1\r\nReferer: /?code=c&state=s\r\n\r\n", {}},
      {"extra white space between words", "GET \t /?state=s  HTTP/1.1\r\n", {{}, "s", {}}},
      {"invalid UTF-8 on the line reads as U+FFFD", "GET /?state=\xff HTTP/1.1\r\n", {{}, "\xef\xbf\xbd", {}}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name tells
  // them apart.
  for (const auto& c : cases) EXPECT_EQ(parse_callback_request(c.request), c.params) << c.name;
}

// Only the line feed counts: the carriage return may be missing and the headers may still be on
// their way. The parser itself accepts a line without one, so parsing too early loses data: "GET
// /callback?code=a&st" would give a code and no state.
TEST(CallbackRequest, LineIsCompleteAtItsLineFeed) {
  EXPECT_FALSE(request_line_complete(""));
  EXPECT_FALSE(request_line_complete("GET /callback?code=a&st"));
  EXPECT_TRUE(request_line_complete("GET /callback HTTP/1.1\n"));
  EXPECT_TRUE(request_line_complete("GET /callback HTTP/1.1\r\nHost"));
}

TEST(CallbackAnswers, PagesDifferOnlyInTheirHeading) {
  const std::string complete = callback_response(CallbackPage::complete);
  const std::string failed = callback_response(CallbackPage::failed);
  // The length is written out by hand, so a change to the page text must change both heads. They
  // differ by two because "complete" has eight letters and "failed" six.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 547\r\nConnection: close\r\n\r\n";
  // This must stop the test, since the body below is cut off at the length of this head.
  ASSERT_TRUE(complete.starts_with(head)) << complete;
  EXPECT_EQ(complete.size() - head.size(), 547u);
  EXPECT_NE(complete.find("<h1>Sign-in complete</h1><p>You can close this tab and return to velto.</p>"),
            std::string::npos);
  EXPECT_TRUE(complete.ends_with("</div></body></html>"));

  const std::string failed_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 545\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(failed.starts_with(failed_head)) << failed;
  // Builds the expected failed page from the complete one by swapping the 16 characters of the
  // heading. Only the first occurrence is replaced, so any other difference between the two pages
  // shows up.
  std::string as_failed = complete.substr(head.size());
  as_failed.replace(as_failed.find("Sign-in complete"), 16, "Sign-in failed");
  EXPECT_EQ(failed.substr(failed_head.size()), as_failed);

  EXPECT_EQ(not_found_response(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace velto::auth
