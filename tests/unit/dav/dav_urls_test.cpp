// Address helpers, error-text cutting, the fixed request bodies and the
// token-refresh rule of the DAV request layer.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dav/caldav_adapter.hpp"
#include "dav/dav_discovery.hpp"
#include "dav/dav_request.hpp"
#include "dav/dav_urls.hpp"

namespace velto::dav {
namespace {

TEST(DavUrls, PercentEncodeSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b/\xC3\xBC", "a%20b%2F%C3%BC"},
      {"-._~", "-._~"},
      {"uid@example.com#1", "uid%40example.com%231"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode_segment(in), want) << in;
}

TEST(DavUrls, JoinUrl) {
  EXPECT_EQ(join_url("https://h/cal/", "//x.ics"), "https://h/cal/x.ics");
  EXPECT_EQ(join_url("https://h/cal", "x.ics"), "https://h/cal/x.ics");
  EXPECT_EQ(join_url("https://h/cal///", "x.ics"), "https://h/cal/x.ics");
}

TEST(DavUrls, ResolveHref) {
  struct Case {
    std::string_view base, href, want;
  };
  const Case cases[] = {
      {"https://dav.example:8443/a/b/", "/c/d/", "https://dav.example:8443/c/d/"},
      {"https://dav.example/a/b/", "c/", "https://dav.example/a/b/c/"},
      {"https://dav.example/a/b/", "http://other/x", "http://other/x"},
      {"HTTPS://DAV.Example:443/a/", "/x", "https://dav.example/x"},
      {"https://dav.example/a/b/", "../c", "https://dav.example/a/c"},
      {"https://u:secret@dav.example/a/", "b/", "https://dav.example/a/b/"},
      {"not a url", "/x", "not a url/x"},
      {"nourl://", "/x", "nourl:///x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_href(c.base, c.href), c.want) << c.base << " + " << c.href;
}

TEST(DavUrls, CutForMessage) {
  const std::string ascii(1000, 'a');
  EXPECT_EQ(cut_for_message(ascii), std::string(200, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(cut_for_message(std::string(200, 'b')), std::string(200, 'b'));
  // Byte 200 is the second byte of a two-byte character: cut after byte 199.
  const std::string split = std::string(199, 'c') + "\xC3\xBC" + "tail";
  EXPECT_EQ(cut_for_message(split), std::string(199, 'c') + "\xE2\x80\xA6");
}

TEST(DavRequestBodies, ByteExact) {
  EXPECT_EQ(kEventQueryBody.size(), 276u);
  EXPECT_EQ(kContactQueryBody.size(), 199u);
  EXPECT_EQ(home_set_body("calendar-home-set"),
            "<?xml version=\"1.0\"?>\n"
            "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
            "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
            "  <prop><C:calendar-home-set/><CR:calendar-home-set/></prop>\n"
            "</propfind>");
  EXPECT_EQ(if_match_value("abc"), "\"abc\"");
  EXPECT_EQ(if_match_value("\"abc\""), "\"abc\"");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(DavRequestBodies, EventQuery) {
  const std::string body = events_query_body("20240101T000000Z", "20240201T000000Z");
  EXPECT_EQ(body.size(), 427u + 4 * 16);
  EXPECT_NE(body.find("\n      <C:expand start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>\n"), std::string::npos);
  EXPECT_NE(body.find("\n        <C:time-range start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>\n"),
            std::string::npos);
  EXPECT_TRUE(body.ends_with("</C:calendar-query>"));
}

TEST(DavEventListing, ReplyReadAndExpanded) {
  const std::string ok = "<status>HTTP/1.1 200 OK</status>";
  const std::string reply =
      "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<response><href>/c/1.ics</href><propstat><prop><C:calendar-data>BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"
      "UID:one\r\nDTSTART:20240103T100000Z\r\nSUMMARY:A &amp; B\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
      "</C:calendar-data></prop>" + ok + "</propstat></response>"
      "<response><href>/c/2.ics</href><propstat><prop/><status>HTTP/1.1 404 Not Found</status></propstat></response>"
      "<response><href>/c/3.ics</href><propstat><prop><C:calendar-data><![CDATA[BEGIN:VCALENDAR\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID:20240108T090000Z\r\nDTSTART:20240108T150000Z\r\n"
      "SUMMARY:moved\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID:20240115T090000Z\r\nDTSTART:20240116T090000Z\r\n"
      "END:VEVENT\r\nEND:VCALENDAR]]></C:calendar-data></prop>" + ok + "</propstat></response>"
      "</multistatus>";
  const auto events = read_calendar_query_reply(reply, "cal", "20240101T000000Z", "20240120T000000Z");
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(e.uid + " " + e.start);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "one 20240103T100000Z");
  EXPECT_EQ(events.front().summary, "A & B");
  // The master's remaining instances in the range and both overrides, each once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "w 20240101T090000Z"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "w 20240108T150000Z"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "w 20240116T090000Z"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "w 20240108T090000Z"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "w 20240115T090000Z"), 0);
  EXPECT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
}

TEST(DavTokens, RefreshRule) {
  const std::uint64_t now = 1'700'000'000;
  DavTokenState full;
  full.access_token = "at";
  full.refresh_token = "rt";
  full.client_id = "cid";
  full.token_url = "https://idp/token";
  struct Case {
    const char* name;
    std::optional<std::int64_t> expires_at;
    bool drop_client_id = false;
    bool drop_token_url = false;
    bool want;
  };
  const Case cases[] = {
      {"60 s ahead refreshes", static_cast<std::int64_t>(now + 60), false, false, true},
      {"61 s ahead does not", static_cast<std::int64_t>(now + 61), false, false, false},
      {"expired refreshes", static_cast<std::int64_t>(now - 5), false, false, true},
      {"no expiry never", std::nullopt, false, false, false},
      {"negative expiry is far ahead", -1, false, false, false},
      {"no client id never", static_cast<std::int64_t>(now - 5), true, false, false},
      {"no token URL never", static_cast<std::int64_t>(now - 5), false, true, false},
  };
  for (const Case& c : cases) {
    DavTokenState t = full;
    t.expires_at = c.expires_at;
    if (c.drop_client_id) t.client_id.reset();
    if (c.drop_token_url) t.token_url.reset();
    EXPECT_EQ(needs_token_refresh(t, now, 60), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velto::dav
