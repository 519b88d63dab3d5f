// Reading the replies of contact sync (RFC 6352 §8.6-8.7, RFC 6578 §3.5):
// contacts with their entity tags and addresses, and the changes a
// sync-collection report lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/contact.hpp"

namespace velto::dav {

// One contact of a multiget, query or PROPFIND reply.
struct ContactEntry {
  records::Contact contact;  // addressbook_id set, vcard_raw the card as received
  std::string etag;          // decoded, quotes removed; may be empty
  std::string href;          // absolute
};

// The contacts of `reply` in reply order. Responses without an href, a
// successful propstat, address data or a usable card are left out. Hrefs are
// made absolute against `base_url`. Never fails.
std::vector<ContactEntry> read_address_data(std::string_view base_url, std::string_view reply,
                                            std::string_view addressbook_id);

// What changed since the token a sync-collection report was sent with.
struct SyncChanges {
  std::string sync_token;             // decoded and trimmed; empty when the reply has none
  std::vector<std::string> changed;   // absolute addresses, reply order
  std::vector<std::string> removed;   // absolute addresses, reply order
};

// A response whose first status says 404 or 410 is a removal; any other
// response with an href is a change (also one without a status).
SyncChanges read_sync_changes(std::string_view base_url, std::string_view reply);

// The first sync-token of a reply, decoded and trimmed; empty when none.
std::string read_sync_token(std::string_view reply);

}  // namespace velto::dav
