// The multistatus scanner, its helpers and the UID test, as tables of cases.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dav/multistatus.hpp"

namespace velto::dav {
namespace {

// One table drives both lookups: want holds the content of each match in document order, which
// find_all_tags must return whole. find_tag must give its first item, or nothing when the list is
// empty. The views point into string literals, so they stay valid for the whole test.
struct ScanCase {
  const char* name;
  std::string_view xml;
  std::string_view element;
  std::vector<std::string_view> want;
};

TEST(Multistatus, FindAllTags) {
  const ScanCase cases[] = {
      {"prefix and case ignored", "<D:HREF>a</D:HREF><d:href>b</d:href><href>c</href>", "href", {"a", "b", "c"}},
      {"wanted name lower-cased", "<d:href>x</d:href>", "HREF", {"x"}},
      {"two prefixes keep the inner one", "<a:b:href>x</a:b:href>", "href", {}},
      {"self-closing, with and without attributes", "<getetag/><getetag a=\"1\" /><getetag>e</getetag>", "getetag",
       {"", "", "e"}},
      {"nested same name returned once", "<prop><prop>in</prop>tail</prop><prop>2</prop>", "prop",
       {"<prop>in</prop>tail", "2"}},
      {"element left open is dropped", "<href>a</href><href>b", "href", {"a"}},
      {"closing tag without >", "<href>a</href", "href", {}},
      {"longer name does not match", "<hrefs>a</hrefs><href-x>b</href-x>", "href", {}},
      {"case and white space of content kept", "<href>\n  /A B/ </href>", "href", {"\n  /A B/ "}},
      {"comment and CDATA are not elements", "<!-- c --><![CDATA[y]]><x>1</x>", "x", {"1"}},
      {"other tags inside pass over", "<response><href>h</href><propstat/></response>", "response",
       {"<href>h</href><propstat/>"}},
      {"no elements", "plain text", "href", {}},
      {"empty input", "", "href", {}},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(find_all_tags(c.xml, c.element), c.want) << c.name;
    // An element without content is still a match. For the self-closing getetag case, find_tag
    // must return a present but empty view, while "element not found" is an absent one.
    const auto first = find_tag(c.xml, c.element);
    if (c.want.empty()) {
      EXPECT_FALSE(first.has_value()) << c.name;
    } else {
      // This has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(first.has_value()) << c.name;
      EXPECT_EQ(*first, c.want.front()) << c.name;
    }
  }
}

// The first propstat whose status is 200 decides the result, even if it has no prop. In the second
// case the search ends there and "late" from the following propstat is not used. A 404 propstat is
// passed over, and one without a status does not count as success.
TEST(Multistatus, SuccessfulProp) {
  struct Case {
    const char* name;
    std::string_view response;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"lower-case status counts",
       "<propstat><prop>p</prop><status>HTTP/1.1 200 ok</status></propstat>", "p"},
      {"first passing propstat without prop gives nothing",
       "<propstat><status>HTTP/1.1 200 OK</status></propstat><propstat><prop>late</prop><status>HTTP/1.1 200 "
       "OK</status></propstat>",
       std::nullopt},
      {"404 first, 200 second",
       "<propstat><prop>x</prop><status>HTTP/1.1 404 Not Found</status></propstat><propstat><prop>y</prop>"
       "<status>HTTP/1.1 200 OK</status></propstat>",
       "y"},
      {"no status", "<propstat><prop>x</prop></propstat>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(successful_prop(c.response), c.want) << c.name;
}

// Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again to "<". CDATA
// markers are removed but entities between them are still decoded, and a CDATA section without its
// end runs to the end of the input. Numeric references such as "&#38;" stay as they are.
TEST(Multistatus, DecodeXmlText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&amp;lt;", "&lt;"},
      {"a &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; e", "a <b> \"c\" 'd' & e"},
      {"<![CDATA[BEGIN:VCALENDAR &amp;]]>", "BEGIN:VCALENDAR &"},
      {"x<![CDATA[unterminated", "xunterminated"},
      {"&#38; stays", "&#38; stays"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_xml_text(in), want) << in;
}

// Entities are decoded and outer white space goes before the quotes are stripped, so "
// &quot;abc&quot; " gives abc. Each end is stripped on its own: a weak tag starts with W, so it
// loses its closing quote but keeps the inner opening one.
TEST(Multistatus, CleanEtag) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"abc\"", "abc"},
      {" &quot;abc&quot; ", "abc"},
      {"'x'", "x"},
      {"W/\"weak\"", "W/\"weak"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_etag(in), want) << in;
}

// The property name must stand at the start of a line in upper case, and may carry parameters.
// Folded lines are joined first, so "UID:ab", a line break and " c" make abc. The value is then
// compared whole apart from trailing spaces, which is why UID:xy does not match x.
TEST(Multistatus, TextHasUid) {
  struct Case {
    std::string_view text;
    std::string_view uid;
    bool want;
  };
  const Case cases[] = {
      {"BEGIN:VEVENT\r\nUID;VALUE=TEXT:x\r\nEND:VEVENT\r\n", "x", true},
      {"uid:x\n", "x", false},
      {"UID:x   \n", "x", true},
      {"UID:ab\r\n c\r\n", "abc", true},
      {"UID:xy\n", "x", false},
      {"UIDX\n", "x", false},
      {"SUMMARY:UID:x\n", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(text_has_uid(c.text, c.uid), c.want) << c.text;
}

// Four responses go in and two come out: b.ics has just a 404 propstat, and the third response has
// no href.
TEST(Multistatus, WalkSkipsResponsesWithoutHrefOrSuccess) {
  const std::string_view reply =
      "<d:multistatus xmlns:d=\"DAV:\">"
      "<d:response><d:href> /cal/a.ics </d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
      "<d:response><d:href>/cal/b.ics</d:href><d:propstat><d:prop/><d:status>HTTP/1.1 404 Not "
      "Found</d:status></d:propstat></d:response>"
      "<d:response><d:propstat><d:prop>x</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
      "<d:response><d:href>/cal/a&amp;b.ics</d:href><d:propstat><d:prop>c</d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
      "</d:multistatus>";
  const auto entries = walk_multistatus(reply);
  ASSERT_EQ(entries.size(), 2u);
  // The href is trimmed and entity-decoded, as the second entry's "&amp;" shows. The prop below is
  // left as raw XML, so its inner tags still have to be scanned.
  EXPECT_EQ(entries[0].href, "/cal/a.ics");
  EXPECT_EQ(entries[0].prop, "<d:getetag>\"1\"</d:getetag>");
  EXPECT_EQ(entries[1].href, "/cal/a&b.ics");
  EXPECT_EQ(entries[1].prop, "c");
}

}  // namespace
}  // namespace velto::dav
