// Reading contact sync replies: which responses give contacts, changes and
// removals, and how hrefs, entity tags and tokens come out.
#include "dav/carddav_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::dav {
namespace {

constexpr std::string_view kBase = "https://dav.example.org/u/";
constexpr std::string_view kCard = "BEGIN:VCARD\nVERSION:3.0\nUID:a\nFN:Ann\nEND:VCARD";

std::string response(std::string_view href, std::string_view propstats) {
  return "<d:response><d:href>" + std::string(href) + "</d:href>" + std::string(propstats) + "</d:response>";
}
std::string propstat(std::string_view status, std::string_view prop) {
  return "<d:propstat><d:prop>" + std::string(prop) + "</d:prop><d:status>HTTP/1.1 " + std::string(status) +
         "</d:status></d:propstat>";
}
std::string address_data(std::string_view card) { return "<c:address-data>" + std::string(card) + "</c:address-data>"; }

TEST(ReadAddressData, KeepsUsableCardsInReplyOrder) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> expected;  // "href etag uid" per entry
  };
  const Case cases[] = {
      {"plain card, quotes removed",
       response(" /u/b/a.vcf ", propstat("200 OK", "<d:getetag>\"e1\"</d:getetag>" + address_data(kCard))),
       {"https://dav.example.org/u/b/a.vcf e1 a"}},
      {"weak tag keeps W/", response("/u/b/a.vcf", propstat("200 OK", "<d:getetag>W/\"e1\"</d:getetag>" + address_data(kCard))),
       {"https://dav.example.org/u/b/a.vcf W/\"e1 a"}},
      {"entities in href and tag decoded",
       response("/u/b/a&amp;b.vcf", propstat("200 OK", "<d:getetag>&quot;e&amp;1&quot;</d:getetag>" + address_data(kCard))),
       {"https://dav.example.org/u/b/a&b.vcf e&1 a"}},
      {"CDATA card", response("/u/b/a.vcf", propstat("200 OK", address_data("<![CDATA[" + std::string(kCard) + "]]>"))),
       {"https://dav.example.org/u/b/a.vcf  a"}},
      {"no successful propstat", response("/u/b/a.vcf", propstat("404 Not Found", address_data(kCard))), {}},
      {"no address data", response("/u/b/a.vcf", propstat("200 OK", "<d:getetag>e</d:getetag>")), {}},
      {"card without a name", response("/u/b/a.vcf", propstat("200 OK", address_data("BEGIN:VCARD\nUID:x\nEND:VCARD"))), {}},
      {"no href", "<d:response>" + propstat("200 OK", address_data(kCard)) + "</d:response>", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : read_address_data(kBase, "<d:multistatus>" + c.reply + "</d:multistatus>", "book")) {
      EXPECT_EQ(e.contact.addressbook_id, "book");
      got.push_back(e.href + " " + e.etag + " " + e.contact.uid);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ReadSyncChanges, FirstStatusDecidesRemoval) {
  const std::string reply =
      "<d:multistatus>" + response("/u/b/changed.vcf", propstat("200 OK", "<d:getetag>\"e\"</d:getetag>")) +
      response("/u/b/gone.vcf", "<d:status>HTTP/1.1 404 Not Found</d:status>") +
      response("/u/b/gone2.vcf", propstat("410 Gone", "") + propstat("200 OK", "")) +
      response("/u/b/first-404.vcf", propstat("404 Not Found", "<d:x/>") + propstat("200 OK", "<d:getetag/>")) +
      response("https://other.example/abs.vcf", "") + "<d:sync-token>\n  http://s/&amp;&lt;1&gt;\n</d:sync-token>" +
      "</d:multistatus>";
  const SyncChanges changes = read_sync_changes(kBase, reply);
  EXPECT_EQ(changes.sync_token, "http://s/&<1>");
  EXPECT_EQ(changes.changed, (std::vector<std::string>{"https://dav.example.org/u/b/changed.vcf",
                                                       "https://other.example/abs.vcf"}));
  EXPECT_EQ(changes.removed,
            (std::vector<std::string>{"https://dav.example.org/u/b/gone.vcf", "https://dav.example.org/u/b/gone2.vcf",
                                      "https://dav.example.org/u/b/first-404.vcf"}));
  EXPECT_EQ(read_sync_token("<d:multistatus/>"), "");
}

}  // namespace
}  // namespace velto::dav
