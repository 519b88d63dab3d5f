// Contacts tables in the account cache file. Every write that moves a book
// forward is one transaction, so a reader (or a crash) never sees a token
// stored without the rows it describes.
#include "mail/contacts_cache.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "mail/account_cache.hpp"
#include "mail/cache_file.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"

namespace velto::mail {
namespace {

// Stores an account's address books as rows keyed by book and uid, plus one state row per book
// holding its sync token. The coroutines at the end pack their arguments into a job and run it on
// the blocking pool. Each job opens its own connection, which creates these tables when missing,
// and calls one of the synchronous functions on it. Those functions share the statement texts
// below and report failure by return value. A full refresh replaces the rows first and saves the
// token afterwards, because replacing also deletes the book's state row.
constexpr std::string_view kContactsSchema =
    "CREATE TABLE IF NOT EXISTS carddav_addressbook_state (\n"
    "  addressbook_id TEXT PRIMARY KEY,\n"
    "  sync_token TEXT NOT NULL DEFAULT '',\n"
    "  ctag TEXT NOT NULL DEFAULT '',\n"
    "  last_sync TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS carddav_contacts (\n"
    "  addressbook_id TEXT NOT NULL,\n"
    "  uid TEXT NOT NULL,\n"
    "  href TEXT NOT NULL,\n"
    "  etag TEXT NOT NULL DEFAULT '',\n"
    "  vcard TEXT NOT NULL,\n"
    "  PRIMARY KEY (addressbook_id, uid)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_carddav_href ON carddav_contacts (addressbook_id, href);";

// A NULL last_sync is read as empty text, so a book that has a token but no recorded time still
// counts as having state.
const std::string kSelectState =
    "SELECT sync_token, ctag, COALESCE(last_sync, '') FROM carddav_addressbook_state WHERE addressbook_id = ?1";
// Writes the whole row, so values from an earlier save do not survive. SQLite's datetime('now')
// gives UTC text.
const std::string kSaveState =
    "INSERT OR REPLACE INTO carddav_addressbook_state (addressbook_id, sync_token, ctag, last_sync)\n"
    "  VALUES (?1, ?2, ?3, datetime('now'))";
// Replaces on the key (addressbook_id, uid): a contact that moved to another href updates its row
// instead of adding a second one.
const std::string kStoreRow =
    "INSERT OR REPLACE INTO carddav_contacts (addressbook_id, uid, href, etag, vcard)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5)";
// The index on href is not unique, so this removes every row of the book stored under that href,
// and succeeds when there is none.
const std::string kDeleteByHref = "DELETE FROM carddav_contacts WHERE addressbook_id = ?1 AND href = ?2";
const std::string kDeleteRows = "DELETE FROM carddav_contacts WHERE addressbook_id = ?1";
const std::string kDeleteState = "DELETE FROM carddav_addressbook_state WHERE addressbook_id = ?1";
// Ordered by uid so that a book's contacts come back in a stable order; the
// primary key serves it without a sort.
const std::string kLoadRows =
    "SELECT uid, href, etag, vcard FROM carddav_contacts WHERE addressbook_id = ?1 ORDER BY uid";

// Tells a missing value from an empty one: NULL, a number or a blob gives nothing, while '' gives
// an empty string.
std::optional<std::string> text_column(const db::Statement& s, int col) {
  if (s.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return s.column_text(col);
}

// Binds the values in list order to ?1, ?2 and so on, so the list must follow the numbering in the
// SQL. The views need to stay valid until the statement has run.
bool run_bound(db::Connection& conn, const std::string& sql, std::initializer_list<std::string_view> values) {
  auto stmt = conn.cached(sql);
  if (!stmt) return false;
  int index = 1;
  for (std::string_view v : values) (*stmt)->bind(index++, v);
  return (*stmt)->run().has_value();
}

// Opens no transaction itself: on the first failed row it returns false and relies on the caller's
// rollback to undo the rows already written. When a uid occurs twice in `rows`, the later one
// wins.
bool store_rows(db::Connection& conn, std::string_view addressbook_id, const std::vector<CachedContactRow>& rows) {
  for (const auto& row : rows) {
    if (!run_bound(conn, kStoreRow, {addressbook_id, row.uid, row.href, row.etag, row.vcard})) return false;
  }
  return true;
}

// Runs `body` inside one write transaction; true only when it and the commit
// both succeeded. Anything else rolls back (the Transaction's destructor).
template <class Body>
bool in_transaction(db::Connection& conn, Body body) {
  // An immediate transaction takes the write lock here, so a competing writer is met before the
  // body has changed anything.
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::immediate);
  if (!tx) return false;
  if (!body()) return false;
  return tx->commit().has_value();
}

}  // namespace

// Creates the file when it is missing, even for a caller that only wants to read. The schema runs
// on every open, which IF NOT EXISTS makes repeatable.
std::optional<db::Connection> open_contacts_cache(std::string_view account_id) {
  // Same file as the mail cache.
  auto conn = open_account_cache_file(account_id);
  if (!conn) return std::nullopt;
  (void)conn->exec(kContactsSchema);
  return std::move(*conn);
}

// Nothing means either that the book has no state row or that it could not be read; the two are
// not told apart.
std::optional<AddressbookSyncState> read_addressbook_sync_state(db::Connection& conn,
                                                                std::string_view addressbook_id) {
  auto stmt = conn.cached(kSelectState);
  if (!stmt) return std::nullopt;
  (*stmt)->bind(1, addressbook_id);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  auto token = text_column(**stmt, 0);
  auto ctag = text_column(**stmt, 1);
  if (!token || !ctag) return std::nullopt;
  return AddressbookSyncState{std::move(*token), std::move(*ctag), text_column(**stmt, 2).value_or("")};
}

// Stores an empty ctag along with the token. Called alone it commits by itself; inside
// apply_contact_changes it joins the open transaction.
bool save_addressbook_sync_state(db::Connection& conn, std::string_view addressbook_id,
                                 std::string_view sync_token) {
  return run_bound(conn, kSaveState, {addressbook_id, sync_token, ""});
}

std::vector<CachedContactRow> load_cached_contacts(db::Connection& conn, std::string_view addressbook_id) {
  std::vector<CachedContactRow> out;
  auto stmt = conn.cached(kLoadRows);
  if (!stmt) return out;
  (*stmt)->bind(1, addressbook_id);
  while (true) {
    auto row = (*stmt)->step();
    // A failed step ends the loop just as the end of the rows does, and the rows read so far are
    // returned.
    if (!row || !*row) break;
    auto uid = text_column(**stmt, 0);
    auto href = text_column(**stmt, 1);
    auto etag = text_column(**stmt, 2);
    auto vcard = text_column(**stmt, 3);
    // A row with a non-text column is left out; the rest of the book still loads.
    if (!uid || !href || !etag || !vcard) continue;
    out.push_back({std::move(*uid), std::move(*href), std::move(*etag), std::move(*vcard)});
  }
  return out;
}

// Removals run before the stores. If "/a.vcf" is removed and a new uid arrives under the same
// "/a.vcf", the old row goes and the new one stays; in the opposite order the delete would take
// the new row too.
bool apply_contact_changes(db::Connection& conn, std::string_view addressbook_id,
                           const std::vector<std::string>& removed_hrefs, const std::vector<CachedContactRow>& rows,
                           std::string_view sync_token) {
  return in_transaction(conn, [&] {
    for (const auto& href : removed_hrefs) {
      if (!run_bound(conn, kDeleteByHref, {addressbook_id, href})) return false;
    }
    return store_rows(conn, addressbook_id, rows) && save_addressbook_sync_state(conn, addressbook_id, sync_token);
  });
}

// The state row goes with the old rows, so a token for the previous contents never stands beside
// the new ones. An empty `rows` leaves the book empty, which is a success.
bool replace_cached_contacts(db::Connection& conn, std::string_view addressbook_id,
                             const std::vector<CachedContactRow>& rows) {
  return in_transaction(conn, [&] {
    return run_bound(conn, kDeleteRows, {addressbook_id}) && run_bound(conn, kDeleteState, {addressbook_id}) &&
           store_rows(conn, addressbook_id, rows);
  });
}

// The jobs own copies of their inputs: an await cancelled while a job runs
// leaves the job running on the pool after the coroutine's frame is gone.
// (Built outside the coroutines, which must not hold init-captures.)
namespace {

auto apply_job(std::string account_id, std::string addressbook_id, std::vector<std::string> removed_hrefs,
               std::vector<CachedContactRow> rows, std::string sync_token) {
  return [account_id = std::move(account_id), addressbook_id = std::move(addressbook_id),
          removed_hrefs = std::move(removed_hrefs), rows = std::move(rows),
          sync_token = std::move(sync_token)]() -> bool {
    // Opened inside the job, so the connection is created, used and closed on one pool thread.
    auto conn = open_contacts_cache(account_id);
    return conn && apply_contact_changes(*conn, addressbook_id, removed_hrefs, rows, sync_token);
  };
}

auto replace_job(std::string account_id, std::string addressbook_id, std::vector<CachedContactRow> rows) {
  return [account_id = std::move(account_id), addressbook_id = std::move(addressbook_id),
          rows = std::move(rows)]() -> bool {
    auto conn = open_contacts_cache(account_id);
    return conn && replace_cached_contacts(*conn, addressbook_id, rows);
  };
}

auto save_token_job(std::string account_id, std::string addressbook_id, std::string sync_token) {
  return [account_id = std::move(account_id), addressbook_id = std::move(addressbook_id),
          sync_token = std::move(sync_token)]() -> bool {
    auto conn = open_contacts_cache(account_id);
    return conn && save_addressbook_sync_state(*conn, addressbook_id, sync_token);
  };
}

// A file that cannot be opened gives the same empty list as a book without contacts.
auto load_job(std::string account_id, std::string addressbook_id) {
  return [account_id = std::move(account_id),
          addressbook_id = std::move(addressbook_id)]() -> std::vector<CachedContactRow> {
    auto conn = open_contacts_cache(account_id);
    if (!conn) return {};
    return load_cached_contacts(*conn, addressbook_id);
  };
}

auto read_token_job(std::string account_id, std::string addressbook_id) {
  return [account_id = std::move(account_id),
          addressbook_id = std::move(addressbook_id)]() -> std::optional<std::string> {
    auto conn = open_contacts_cache(account_id);
    if (!conn) return std::nullopt;
    auto state = read_addressbook_sync_state(*conn, addressbook_id);
    // An opened cache always yields a string: with no readable state the token is "", which keeps
    // nothing for a cache that could not be opened.
    return state ? std::move(state->sync_token) : std::string();
  };
}

}  // namespace

asio::awaitable<bool> apply_contact_changes_task(std::string account_id, std::string addressbook_id,
                                                 std::vector<std::string> removed_hrefs,
                                                 std::vector<CachedContactRow> rows, std::string sync_token) {
  auto job = apply_job(std::move(account_id), std::move(addressbook_id), std::move(removed_hrefs), std::move(rows),
                       std::move(sync_token));
  auto done = co_await runtime::run_blocking(std::move(job));
  // True only when the job ran and its transaction committed; a job that brought back no result
  // counts as a failure.
  co_return done.value_or(false);
}

asio::awaitable<bool> replace_cached_contacts_task(std::string account_id, std::string addressbook_id,
                                                   std::vector<CachedContactRow> rows) {
  auto job = replace_job(std::move(account_id), std::move(addressbook_id), std::move(rows));
  auto done = co_await runtime::run_blocking(std::move(job));
  co_return done.value_or(false);
}

// Belongs after replace_cached_contacts_task has finished: run before it, the token would be
// deleted together with the old state.
asio::awaitable<bool> save_sync_token_task(std::string account_id, std::string addressbook_id,
                                           std::string sync_token) {
  auto job = save_token_job(std::move(account_id), std::move(addressbook_id), std::move(sync_token));
  auto done = co_await runtime::run_blocking(std::move(job));
  co_return done.value_or(false);
}

asio::awaitable<std::vector<CachedContactRow>> load_cached_contacts_task(std::string account_id,
                                                                        std::string addressbook_id) {
  auto job = load_job(std::move(account_id), std::move(addressbook_id));
  auto rows = co_await runtime::run_blocking(std::move(job));
  // No result from the pool is reported as an empty list too, so callers cannot read emptiness as
  // proof that the book has no contacts.
  if (!rows) co_return std::vector<CachedContactRow>{};
  co_return std::move(*rows);
}

asio::awaitable<std::optional<std::string>> read_sync_token_task(std::string account_id,
                                                                 std::string addressbook_id) {
  auto job = read_token_job(std::move(account_id), std::move(addressbook_id));
  auto token = co_await runtime::run_blocking(std::move(job));
  // Two layers meet here: the outer one is missing when the job gave no result, the inner one when
  // the cache did not open. Both come out as nothing, while a book without a token comes out as
  // "".
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace velto::mail
