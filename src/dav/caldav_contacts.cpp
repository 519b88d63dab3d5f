// The contacts side of the DAV adapter (CardDAV, RFC 6352): address-book
// listing, contact sync through the account's cache (RFC 6578 collection
// sync with a full listing as the fallback) and contact writes guarded by
// entity tags.
#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/random.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/carddav_bodies.hpp"
#include "dav/carddav_read.hpp"
#include "dav/dav_discovery.hpp"
#include "dav/dav_urls.hpp"
#include "dav/debug_log.hpp"
#include "dav/multistatus.hpp"
#include "dav/vcard.hpp"
#include "mail/contacts_cache.hpp"

namespace velto::dav {
namespace {

// Answers contact reads from a local cache brought up to date from the server, and sends contact
// writes straight to the server. A read first asks for what changed since the stored sync token.
// If that attempt fails at any step, the whole book is fetched, the cache replaced and a new token
// saved for the next read. Writes do not update the cache here, so a created, changed or deleted
// contact shows in it after a later read. Update and delete first look the card up by UID, while
// create builds the address from the UID itself.
constexpr std::string_view kVcardContentType = "text/vcard; charset=utf-8";

// Copies instead of moving, because the full sync still returns the same entries after handing
// their rows to the cache.
std::vector<mail::CachedContactRow> cache_rows(const std::vector<ContactEntry>& entries) {
  std::vector<mail::CachedContactRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.push_back({e.contact.uid, e.href, e.etag, e.contact.vcard_raw});
  return rows;
}

// Takes the entries by value and empties them, so a caller gives up its vector. Address and entity
// tag are dropped here; only the contacts go on.
std::vector<records::Contact> contacts_of(std::vector<ContactEntry> entries) {
  std::vector<records::Contact> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.contact));
  return out;
}

// Changes since the stored token, applied to the cache in one transaction;
// the answer is the whole cached book. Any failure leaves the cache as it was.
asio::awaitable<Result<std::vector<records::Contact>>> sync_contacts_incremental(const DavAccount& account,
                                                                                 std::string book) {
  auto reading = mail::read_sync_token_task(account.account_id, book);
  std::optional<std::string> old_token = co_await std::move(reading);
  // No value means the cache could not be read, an empty string that this book has no token yet.
  // Both are errors only so that get_contacts turns to the full listing.
  if (!old_token) co_return fail("cache open failed");
  if (old_token->empty()) co_return fail("no prior sync-token");

  auto listing = dav_report(account, book, sync_collection_body(*old_token), "1");
  auto reply = co_await std::move(listing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  SyncChanges changes = read_sync_changes(account.base_url, *reply);
  // Checked before anything is written: rows stored without a new token would leave the cache with
  // no matching point to continue from.
  if (changes.sync_token.empty()) co_return fail("server did not return new sync-token");
  debug_log(fmt::format("[sync_contacts_incremental] {} → new_token len={} (was len={})\n", book,
                        changes.sync_token.size(), old_token->size()));

  std::vector<ContactEntry> fetched;
  // The sync reply names changed members without their cards, so those are fetched in a second
  // request. With 3 changed and 1 removed, the multiget carries 3 addresses and the removed one
  // goes directly to the cache step. With removals only, the request is skipped.
  if (!changes.changed.empty()) {
    auto multiget = dav_report(account, book, addressbook_multiget_body(changes.changed), "1");
    auto cards = co_await std::move(multiget);
    if (!cards) co_return std::unexpected(std::move(cards.error()));
    fetched = read_address_data(account.base_url, *cards, book);
  }

  // The new token travels with the rows it describes, so the cache cannot claim a state whose
  // changes it lacks.
  auto applying = mail::apply_contact_changes_task(account.account_id, book, std::move(changes.removed),
                                                   cache_rows(fetched), std::move(changes.sync_token));
  const bool stored = co_await std::move(applying);
  // Unstored changes would be missing from the cached answer; the full
  // listing answers from the server instead, and the old token stays.
  if (!stored) co_return fail("cache write failed");

  // The server reported only differences, so the complete answer has to be read back from the
  // cache.
  auto loading = mail::load_cached_contacts_task(account.account_id, book);
  std::vector<mail::CachedContactRow> rows = co_await std::move(loading);
  std::vector<records::Contact> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A cached card that does not parse is left out of the answer without failing the others.
    if (auto contact = parse_vcard(row.vcard, book)) out.push_back(std::move(*contact));
  }
  co_return out;
}

// The whole book from the server; the cache is replaced in one transaction
// and the token stored only once that committed. The token is asked for
// before the listing: a change made between the two is then reported again
// by the next sync instead of being skipped.
asio::awaitable<Result<std::vector<records::Contact>>> sync_contacts_full(const DavAccount& account,
                                                                          std::string book) {
  // Stays empty when the token request fails. That is not an error: the contacts are still listed,
  // and only the saving of a token is skipped below.
  std::string token;
  auto token_fetch = dav_report(account, book, sync_collection_body(""), "1");
  auto token_reply = co_await std::move(token_fetch);
  if (token_reply) {
    token = read_sync_token(*token_reply);
    debug_log(fmt::format("[fetch_sync_token] {} → token len={}\n", book, token.size()));
  }

  auto query = dav_report(account, book, addressbook_query_body(), "1");
  auto reply = co_await std::move(query);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<ContactEntry> entries = read_address_data(account.base_url, *reply, book);
  // A query without any readable card is followed by a PROPFIND for the same properties. A book
  // that really is empty takes this path too and ends with an empty list, which then replaces the
  // cached rows.
  if (entries.empty()) {
    auto propfind = dav_propfind(account, book, addressbook_propfind_body(), "1");
    auto listed = co_await std::move(propfind);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    entries = read_address_data(account.base_url, *listed, book);
  }

  auto replacing = mail::replace_cached_contacts_task(account.account_id, book, cache_rows(entries));
  const bool replaced = co_await std::move(replacing);
  // A token saved over rows that were not replaced would make the next sync ask for changes since
  // a state the cache does not hold. A failed replacement does not fail the call, since the
  // contacts came from the server.
  if (replaced && !token.empty()) {
    // The outcome is ignored because the listing is already complete without it.
    auto saving = mail::save_sync_token_task(account.account_id, book, token);
    (void)co_await std::move(saving);
  }
  co_return contacts_of(std::move(entries));
}

}  // namespace

asio::awaitable<Result<std::vector<AddressBookInfo>>> CaldavAdapter::get_addressbooks() const {
  auto discovering = discover_homes(account_);
  DavHomes homes = co_await std::move(discovering);
  if (!homes.addressbook_home) co_return fail("Server does not advertise addressbook-home-set");

  auto listing = dav_propfind(account_, *homes.addressbook_home, addressbook_list_body(), "1");
  auto reply = co_await std::move(listing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  std::vector<AddressBookInfo> out;
  for (const MultistatusEntry& entry : walk_multistatus(*reply)) {
    // A substring test on the lower-cased element content, so any namespace prefix matches, as in
    // "<CR:addressbook/>". Entries without a resource type give an empty string and are skipped,
    // as is a plain collection such as the home itself.
    const std::string type = ascii_lower(find_tag(entry.prop, "resourcetype").value_or(""));
    if (type.find("addressbook") == std::string::npos) continue;
    const std::string display = decode_xml_text(trim_ascii(find_tag(entry.prop, "displayname").value_or("")));
    // Trimmed again after decoding, so a name that decodes to blanks counts as empty and the href
    // stands in for it.
    std::string name(trim_ascii(display));
    if (name.empty()) name = entry.href;
    out.push_back({resolve_href(account_.base_url, entry.href), std::move(name), true});
  }
  co_return out;
}

// Only an error of the full listing reaches the caller; the incremental one is just logged. A book
// read for the first time has no token, so it goes through the full listing, which normally stores
// one for the next call.
asio::awaitable<Result<std::vector<records::Contact>>> CaldavAdapter::get_contacts(
    std::string_view addressbook_id) const {
  std::string book(addressbook_id);
  auto incremental = sync_contacts_incremental(account_, book);
  auto synced = co_await std::move(incremental);
  if (synced) co_return std::move(*synced);
  debug_log(fmt::format("[get_contacts] incremental sync failed for {} ({}); falling back to full\n", book,
                        synced.error().message));
  auto full = sync_contacts_full(account_, book);
  co_return co_await std::move(full);
}

asio::awaitable<Result<std::string>> CaldavAdapter::create_contact(std::string_view addressbook_id,
                                                                   records::Contact contact) const {
  auto freshness = ensure_access_token(account_);
  auto fresh = co_await std::move(freshness);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // A UID supplied by the caller is kept; only an empty one is replaced by a random one.
  if (contact.uid.empty()) {
    auto made = random_uuid_v4();
    if (!made) co_return fail("create_contact: {}", made.error().message);
    contact.uid = std::move(*made);
  }
  // The UID also names the resource: "abc1" is stored as "abc1.vcf" in the book.
  const std::string url = join_url(addressbook_id, percent_encode_segment(contact.uid) + ".vcf");
  // "If-None-Match: *" makes the server refuse the PUT when something already exists at that
  // address, so creating cannot overwrite another card.
  auto sending = send_request(account_, "PUT", url,
                              {{"Content-Type", std::string(kVcardContentType)}, {"If-None-Match", "*"}},
                              write_vcard(contact), Audience::dav);
  auto response = co_await std::move(sending);
  if (!response) co_return fail("PUT {}: {}", redacted_url(url), response.error().text);
  if (response->status < 200 || response->status > 299)
    co_return fail("{}", refused_text("create_contact PUT", url, *response));
  // Returned because the caller cannot otherwise know a UID generated here.
  co_return std::move(contact.uid);
}

asio::awaitable<Result<void>> CaldavAdapter::update_contact(std::string_view addressbook_id, std::string_view uid,
                                                            records::Contact contact) const {
  auto lookup = find_contact_by_uid(account_, std::string(addressbook_id), std::string(uid));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Two levels are checked: the outer result says whether the lookup worked, the inner one whether
  // a card with this UID exists.
  if (!*found) co_return fail("update_contact: UID {} not found in {}", uid, addressbook_id);
  // The UID argument wins over the one in the record, so an update cannot change the card's
  // identity.
  contact.uid = std::string(uid);
  // The stored card's properties that the record cannot carry go back with it.
  std::string body = merge_unread_properties(write_vcard(contact), (*found)->data);
  // Writes to the resource the lookup found, since a card made by another client need not be named
  // after its UID.
  auto writing = put_found_resource(account_, **found, std::string(kVcardContentType), std::move(body),
                                    "update_contact");
  co_return co_await std::move(writing);
}

// Deleting a UID that is not in the book is reported as an error, not taken as already done.
asio::awaitable<Result<void>> CaldavAdapter::delete_contact(std::string_view addressbook_id,
                                                            std::string_view uid) const {
  auto lookup = find_contact_by_uid(account_, std::string(addressbook_id), std::string(uid));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return fail("delete_contact: UID {} not found in {}", uid, addressbook_id);
  auto deleting = delete_found_resource(account_, **found, "delete_contact");
  co_return co_await std::move(deleting);
}

}  // namespace velto::dav
