// Request bodies of the address-book listing and contact sync, byte for byte.
#include "dav/carddav_bodies.hpp"

#include <gtest/gtest.h>

namespace velto::dav {
namespace {

TEST(XmlEscape, EveryPredefinedEntityOnceAndAmpersandFirst) {
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(xml_escape(""), "");
}

TEST(CarddavBodies, ListingAndFullSync) {
  EXPECT_EQ(addressbook_list_body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<propfind xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
            "  <prop>\n    <resourcetype/>\n    <displayname/>\n  </prop>\n</propfind>");
  EXPECT_EQ(addressbook_query_body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<CR:addressbook-query xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
            "  <prop>\n    <getetag/>\n    <CR:address-data/>\n  </prop>\n"
            "  <CR:filter>\n    <CR:prop-filter name=\"UID\"/>\n  </CR:filter>\n</CR:addressbook-query>");
  EXPECT_EQ(addressbook_propfind_body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<propfind xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
            "  <prop>\n    <getetag/>\n    <CR:address-data/>\n  </prop>\n</propfind>");
}

TEST(CarddavBodies, SyncCollectionEscapesTheTokenOnce) {
  EXPECT_EQ(sync_collection_body("http://x/sync/1?a=1&b=<2>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sync-collection xmlns=\"DAV:\">\n"
            "  <sync-token>http://x/sync/1?a=1&amp;b=&lt;2&gt;</sync-token>\n"
            "  <sync-level>1</sync-level>\n  <prop><getetag/></prop>\n</sync-collection>");
  EXPECT_EQ(sync_collection_body(""),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sync-collection xmlns=\"DAV:\">\n"
            "  <sync-token/>\n  <sync-level>1</sync-level>\n  <prop><getetag/></prop>\n</sync-collection>");
}

TEST(CarddavBodies, MultigetListsHrefsOnOneLine) {
  EXPECT_EQ(addressbook_multiget_body({"https://h/b/a&b.vcf", "https://h/b/c.vcf"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<CR:addressbook-multiget xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
            "  <prop>\n    <getetag/>\n    <CR:address-data/>\n  </prop>\n"
            "  <href>https://h/b/a&amp;b.vcf</href><href>https://h/b/c.vcf</href>\n"
            "</CR:addressbook-multiget>");
}

}  // namespace
}  // namespace velto::dav
