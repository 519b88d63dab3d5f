// The address-book side of the account's cache file: cached vCards by book
// and uid, and each book's last sync token. A copy of server data only: losing
// it costs a full sync, so no statement failure ever fails a contacts operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "db/sqlite.hpp"

namespace velto::mail {

// One cached contact, in column order. The book id is given once per batch.
struct CachedContactRow {
  std::string uid;
  std::string href;  // the resource's absolute address
  std::string etag;  // quotes removed; empty when the server sent none
  std::string vcard;  // the card exactly as the server returned it

  friend bool operator==(const CachedContactRow&, const CachedContactRow&) = default;
};

struct AddressbookSyncState {
  std::string sync_token;
  std::string ctag;       // always written empty
  std::string last_sync;  // "YYYY-MM-DD HH:MM:SS" UTC, or empty
};

// The account's cache file (the one the mail cache uses) with the two contacts
// tables and their index created when missing. Nothing when the folder cannot
// be made, the id is not a plain file-name token, or the file cannot be opened.
// Each connection is used by one thread at a time; WAL and the busy limit let
// it share the file with the mail cache's connections.
std::optional<db::Connection> open_contacts_cache(std::string_view account_id);

// Nothing when the book has no readable state row.
std::optional<AddressbookSyncState> read_addressbook_sync_state(db::Connection& conn,
                                                                std::string_view addressbook_id);
// Writes or replaces the book's state row; false when the write failed.
bool save_addressbook_sync_state(db::Connection& conn, std::string_view addressbook_id,
                                 std::string_view sync_token);
// Rows of one book; a row with a column that is not text is skipped.
std::vector<CachedContactRow> load_cached_contacts(db::Connection& conn, std::string_view addressbook_id);

// The two writes that move a book forward. Each runs as one transaction: on
// any failed statement or commit nothing of it is stored and false comes back,
// so a token never moves past rows that were not written.
//
// Removes every row with one of `removed_hrefs`, stores `rows` (a row whose
// uid is already cached replaces it) and saves `sync_token` as the book's state.
bool apply_contact_changes(db::Connection& conn, std::string_view addressbook_id,
                           const std::vector<std::string>& removed_hrefs, const std::vector<CachedContactRow>& rows,
                           std::string_view sync_token);
// Drops the book's rows and state row and stores `rows` in their place.
bool replace_cached_contacts(db::Connection& conn, std::string_view addressbook_id,
                             const std::vector<CachedContactRow>& rows);

// The same work on the blocking pool, each with a connection of its own that
// is closed at the end. A cache that cannot be opened makes a write report
// false and the read give an empty list.
asio::awaitable<bool> apply_contact_changes_task(std::string account_id, std::string addressbook_id,
                                                 std::vector<std::string> removed_hrefs,
                                                 std::vector<CachedContactRow> rows, std::string sync_token);
asio::awaitable<bool> replace_cached_contacts_task(std::string account_id, std::string addressbook_id,
                                                   std::vector<CachedContactRow> rows);
asio::awaitable<bool> save_sync_token_task(std::string account_id, std::string addressbook_id,
                                           std::string sync_token);
asio::awaitable<std::vector<CachedContactRow>> load_cached_contacts_task(std::string account_id,
                                                                        std::string addressbook_id);
// The book's stored token; empty when there is none. Fails only when the
// cache cannot be opened, so the caller can tell that from "never synced".
asio::awaitable<std::optional<std::string>> read_sync_token_task(std::string account_id,
                                                                 std::string addressbook_id);

}  // namespace velto::mail
