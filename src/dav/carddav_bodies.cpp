// Request bodies of the address-book listing and contact sync.
#include "dav/carddav_bodies.hpp"

namespace velto::dav {
namespace {

// Builds the XML request bodies for listing address books and syncing their contacts, each
// starting from the same XML declaration. The functions keep no state and send nothing; the
// contact sync passes their results to its PROPFIND and REPORT calls.
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Shared by the three bodies that ask for whole cards. The CR prefix is not declared here, so each
// enclosing root element has to bind it.
constexpr std::string_view kCardProps =
    "  <prop>\n"
    "    <getetag/>\n"
    "    <CR:address-data/>\n"
    "  </prop>\n";

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a&<"
// becomes "a&amp;&lt;". Text that is already escaped would be escaped twice, so callers pass
// decoded values.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string addressbook_list_body() {
  std::string out(kXmlHead);
  out.append(
      "<propfind xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
      "  <prop>\n"
      "    <resourcetype/>\n"
      "    <displayname/>\n"
      "  </prop>\n"
      "</propfind>");
  return out;
}

// Only entity tags are requested, which keeps the reply small; the cards of changed members are
// fetched later by multiget. Level 1 limits the report to direct members of the collection.
std::string sync_collection_body(std::string_view sync_token) {
  std::string out(kXmlHead);
  out.append("<sync-collection xmlns=\"DAV:\">\n");
  if (sync_token.empty()) {
    out.append("  <sync-token/>\n");
  } else {
    out.append("  <sync-token>").append(xml_escape(sync_token)).append("</sync-token>\n");
  }
  out.append(
      "  <sync-level>1</sync-level>\n"
      "  <prop><getetag/></prop>\n"
      "</sync-collection>");
  return out;
}

// An empty list gives a body without any href, so the incremental sync calls this only when
// something changed.
std::string addressbook_multiget_body(const std::vector<std::string>& hrefs) {
  std::string out(kXmlHead);
  out.append("<CR:addressbook-multiget xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n");
  out.append(kCardProps);
  out.append("  ");
  for (const auto& href : hrefs) out.append("<href>").append(xml_escape(href)).append("</href>");
  out.append("\n</CR:addressbook-multiget>");
  return out;
}

// A prop-filter with no conditions inside matches any card that has the named property, here UID.
std::string addressbook_query_body() {
  std::string out(kXmlHead);
  out.append("<CR:addressbook-query xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n");
  out.append(kCardProps);
  out.append(
      "  <CR:filter>\n"
      "    <CR:prop-filter name=\"UID\"/>\n"
      "  </CR:filter>\n"
      "</CR:addressbook-query>");
  return out;
}

std::string addressbook_propfind_body() {
  std::string out(kXmlHead);
  out.append("<propfind xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n");
  out.append(kCardProps);
  out.append("</propfind>");
  return out;
}

}  // namespace velto::dav
