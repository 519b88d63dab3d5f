// Reading contact sync replies with the multistatus scanner. Hrefs, entity
// tags and tokens are element text, so they are entity-decoded before use:
// an address or token written with "&amp;" is sent back as the server meant it.
#include "dav/carddav_read.hpp"

#include "dav/dav_urls.hpp"
#include "dav/multistatus.hpp"
#include "dav/vcard.hpp"

namespace velto::dav {

std::vector<ContactEntry> read_address_data(std::string_view base_url, std::string_view reply,
                                            std::string_view addressbook_id) {
  std::vector<ContactEntry> out;
  for (const MultistatusEntry& entry : walk_multistatus(reply)) {
    auto data = find_tag(entry.prop, "address-data");
    if (!data) continue;
    const std::string decoded = decode_xml_text(*data);
    const std::string_view card = trim_ascii(decoded);
    if (card.empty()) continue;
    auto contact = parse_vcard(card, addressbook_id);
    if (!contact) continue;
    std::string etag = clean_etag(find_tag(entry.prop, "getetag").value_or(""));
    out.push_back({std::move(*contact), std::move(etag), resolve_href(base_url, entry.href)});
  }
  return out;
}

std::string read_sync_token(std::string_view reply) {
  auto token = find_tag(reply, "sync-token");
  if (!token) return {};
  const std::string decoded = decode_xml_text(trim_ascii(*token));
  return std::string(trim_ascii(decoded));
}

SyncChanges read_sync_changes(std::string_view base_url, std::string_view reply) {
  SyncChanges out;
  out.sync_token = read_sync_token(reply);
  for (std::string_view response : find_all_tags(reply, "response")) {
    auto href = find_tag(response, "href");
    if (!href) continue;
    const std::string decoded = decode_xml_text(trim_ascii(*href));
    std::string url = resolve_href(base_url, trim_ascii(decoded));
    // The first status anywhere in the response decides (RFC 6578 §3.5.2
    // reports a removed member with a bare 404 status).
    const std::string_view status = find_tag(response, "status").value_or("");
    if (status.find("404") != std::string_view::npos || status.find("410") != std::string_view::npos) {
      out.removed.push_back(std::move(url));
    } else {
      out.changed.push_back(std::move(url));
    }
  }
  return out;
}

}  // namespace velto::dav
