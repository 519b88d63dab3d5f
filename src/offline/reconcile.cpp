// Reconciliation with the IMAP caches. Phase one reads every account cache in
// one snapshot each; phase two deletes, in one transaction, the rows whose
// message is proven gone (set operations inside SQLite against temporary
// tables); phase three removes the blobs that only the deleted rows named.
#include "offline/reconcile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include <fmt/core.h>
#include <sqlite3.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "db/sqlite.hpp"
#include "offline/attachment_text_index.hpp"
#include "offline/blob_gc_lock.hpp"
#include "offline/blob_store.hpp"
#include "offline/body_fts.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"
#include "runtime/durations.hpp"

namespace velto::offline {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheSuffix = ".db";
constexpr std::size_t kMinAccountIdBytes = 10;

// ---- phase one ---------------------------------------------------------------

// How long a read of another connection's database waits for its lock.
int cache_busy_ms() { return static_cast<int>(runtime::durations().sqlite_busy.count()); }

// Reads the cache's synchronised mailboxes and its messages inside one read
// transaction, so both come from the same moment of the cache: the mail
// backend writes a mailbox's messages before raising its highest UID, and a
// snapshot therefore never shows a UID bound that its messages do not meet.
// Nothing when the file cannot be opened, lacks a table, or fails while its
// rows are read.
std::optional<ScannedCache> read_cache(const fs::path& file, const std::string& account_id) {
  auto conn = db::Connection::open(file, db::OpenOptions{.create = false, .read_only = true,
                                                         .busy_timeout_ms = cache_busy_ms()});
  if (!conn) return std::nullopt;
  if (!conn->exec("BEGIN")) return std::nullopt;
  ScannedCache out;
  out.account_id = account_id;
  {
    auto st = conn->prepare("SELECT mailbox, highest_uid FROM mailbox_state");
    if (!st) return std::nullopt;
    for (;;) {
      auto row = st->step();
      if (!row) return std::nullopt;
      if (!*row) break;
      // A state row without a readable bound proves nothing for its mailbox.
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
      out.synced.emplace_back(st->column_text(0), st->column_int64(1));
    }
  }
  {
    auto st = conn->prepare("SELECT mailbox, uid FROM messages");
    if (!st) return std::nullopt;
    for (;;) {
      auto row = st->step();
      if (!row) return std::nullopt;
      if (!*row) break;
      // Such a row could not match any stored message; it is skipped.
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
      out.messages.emplace_back(st->column_text(0), st->column_int64(1));
    }
  }
  (void)conn->exec("COMMIT");
  return out;
}

// ---- phase two ---------------------------------------------------------------

// The temporary tables of one run, emptied at its start. They live in the
// connection's temporary schema and keep the last run's rows until the next.
constexpr std::string_view kTempSetup = R"sql(
CREATE TEMP TABLE IF NOT EXISTS _reconcile_live (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid INTEGER NOT NULL,
  PRIMARY KEY (account_id, folder, uid)
);
CREATE TEMP TABLE IF NOT EXISTS _reconcile_synced (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  highest_uid INTEGER NOT NULL,
  PRIMARY KEY (account_id, folder)
);
CREATE TEMP TABLE IF NOT EXISTS _reconcile_known (
  account_id TEXT NOT NULL PRIMARY KEY
);
DELETE FROM temp._reconcile_live;
DELETE FROM temp._reconcile_synced;
DELETE FROM temp._reconcile_known;
)sql";

// The proof that the message of table `t`'s row is gone, as an SQL condition
// on the row's account_id, folder and uid. The folder prefix is compared
// exactly (LIKE would read "_" as a wildcard and ignore case). The uid must be
// decimal digits only; read as a number it is at most the mailbox's
// synchronised bound and absent from the cache. With `removed` true, a row of
// an account that is neither configured nor has a cache file is gone too.
std::string gone_condition(std::string_view t, bool removed) {
  std::string sql = fmt::format(
      "(substr({0}.folder, 1, 9) = '__imap__/' AND (("
      "{0}.uid <> '' AND {0}.uid NOT GLOB '*[^0-9]*' "
      "AND EXISTS (SELECT 1 FROM temp._reconcile_synced s WHERE s.account_id = {0}.account_id "
      "AND s.folder = {0}.folder AND CAST({0}.uid AS INTEGER) <= s.highest_uid) "
      "AND NOT EXISTS (SELECT 1 FROM temp._reconcile_live l WHERE l.account_id = {0}.account_id "
      "AND l.folder = {0}.folder AND l.uid = CAST({0}.uid AS INTEGER)))",
      t);
  if (removed) {
    sql += fmt::format(" OR NOT EXISTS (SELECT 1 FROM temp._reconcile_known k WHERE k.account_id = {}.account_id)", t);
  }
  sql += "))";
  return sql;
}

std::string folder_key(std::string_view account_id, std::string_view mailbox) {
  std::string key = "__imap__/";
  key.append(account_id).append("/").append(mailbox);
  return key;
}

Result<std::int64_t> fill_temp_tables(db::Connection& c, const CacheScan& scan) {
  std::int64_t live_rows = 0;
  auto live = c.prepare("INSERT OR IGNORE INTO temp._reconcile_live (account_id, folder, uid) VALUES (?1, ?2, ?3)");
  if (!live) return std::unexpected(live.error());
  auto synced = c.prepare(
      "INSERT OR REPLACE INTO temp._reconcile_synced (account_id, folder, highest_uid) VALUES (?1, ?2, ?3)");
  if (!synced) return std::unexpected(synced.error());
  for (const ScannedCache& cache : scan.caches) {
    for (const auto& [mailbox, uid] : cache.messages) {
      live->reset();
      live->bind(1, cache.account_id).bind(2, folder_key(cache.account_id, mailbox)).bind(3, uid);
      if (auto r = live->run(); !r) return std::unexpected(r.error());
      live_rows += c.changes();
    }
    for (const auto& [mailbox, highest] : cache.synced) {
      synced->reset();
      synced->bind(1, cache.account_id).bind(2, folder_key(cache.account_id, mailbox)).bind(3, highest);
      if (auto r = synced->run(); !r) return std::unexpected(r.error());
    }
  }
  auto known = c.prepare("INSERT OR IGNORE INTO temp._reconcile_known (account_id) VALUES (?1)");
  if (!known) return std::unexpected(known.error());
  for (const std::string& id : scan.known_ids) {
    known->reset();
    known->bind(1, id);
    if (auto r = known->run(); !r) return std::unexpected(r.error());
  }
  return live_rows;
}

Result<std::int64_t> run_counted(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return c.changes();
}

struct Deleted {
  std::int64_t bodies = 0;
  std::int64_t attachments = 0;
  std::unordered_set<std::string> blob_candidates;  // lower-case keys
};

// Steps two to ten; the transaction rolls back on any failure. It reads and
// then writes, so it takes the write lock at its start: a deferred one would
// fail on the upgrade when another connection wrote in between.
Result<Deleted> delete_gone(db::Connection& c, const CacheScan& scan) {
  auto tx = db::Transaction::begin(c, db::Transaction::Kind::immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = c.exec(kTempSetup); !r) return std::unexpected(r.error());
  auto live_rows = fill_temp_tables(c, scan);
  if (!live_rows) return std::unexpected(live_rows.error());
  std::fprintf(stderr, "[reconcile] temp live set populated: %lld rows\n", static_cast<long long>(*live_rows));

  // Index rows are found through their key tables, which change with them.
  if (auto r = ensure_fts_keys(c); !r) return std::unexpected(r.error());
  if (auto r = ensure_attachment_text_keys(c); !r) return std::unexpected(r.error());

  const bool removed = scan.listing_complete;
  Deleted out;
  {
    // The deletion does not keep the keys of the attachments it removes.
    auto st = c.prepare("SELECT DISTINCT blob_sha256 FROM mail_attachments WHERE " +
                        gone_condition("mail_attachments", removed));
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (st->column_type(0) != SQLITE_TEXT) continue;
      std::string key = st->column_text(0);
      if (is_blob_key(key)) out.blob_candidates.insert(ascii_lower(key));
    }
  }

  auto bodies = run_counted(c, "DELETE FROM bodies WHERE " + gone_condition("bodies", removed));
  if (!bodies) return std::unexpected(bodies.error());
  std::fprintf(stderr, "[reconcile] bodies deleted: %lld\n", static_cast<long long>(*bodies));

  auto fts = run_counted(c, "DELETE FROM bodies_fts WHERE rowid IN (SELECT fts_rowid FROM bodies_fts_keys WHERE " +
                                gone_condition("bodies_fts_keys", removed) + ") AND " +
                                gone_condition("bodies_fts", removed));
  if (!fts) return std::unexpected(fts.error());
  if (auto r = run_counted(c, "DELETE FROM bodies_fts_keys WHERE " + gone_condition("bodies_fts_keys", removed)); !r)
    return std::unexpected(r.error());
  std::fprintf(stderr, "[reconcile] bodies_fts deleted: %lld\n", static_cast<long long>(*fts));

  auto attachments =
      run_counted(c, "DELETE FROM mail_attachments WHERE " + gone_condition("mail_attachments", removed));
  if (!attachments) return std::unexpected(attachments.error());
  std::fprintf(stderr, "[reconcile] mail_attachments deleted: %lld\n", static_cast<long long>(*attachments));

  auto text = run_counted(c,
                          "DELETE FROM attachment_text_fts WHERE rowid IN (SELECT fts_rowid FROM "
                          "attachment_text_fts_keys WHERE " +
                              gone_condition("attachment_text_fts_keys", removed) + ") AND " +
                              gone_condition("attachment_text_fts", removed));
  if (!text) return std::unexpected(text.error());
  if (auto r = run_counted(c, "DELETE FROM attachment_text_fts_keys WHERE " +
                                  gone_condition("attachment_text_fts_keys", removed));
      !r)
    return std::unexpected(r.error());
  std::fprintf(stderr, "[reconcile] attachment_text_fts deleted: %lld\n", static_cast<long long>(*text));

  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  out.bodies = *bodies;
  out.attachments = *attachments;
  return out;
}

// ---- phase three ---------------------------------------------------------------

// Drops from `candidates` every key that a row of `c` names (either letter
// case names the same blob file).
Result<void> drop_referenced(db::Connection& c, std::unordered_set<std::string>& candidates) {
  for (const char* sql : {"SELECT blob_sha256 FROM mail_attachments", "SELECT blob_sha256 FROM file_blobs"}) {
    if (candidates.empty()) return {};
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (st->column_type(0) == SQLITE_NULL) continue;
      candidates.erase(ascii_lower(st->column_text(0)));
    }
  }
  return {};
}

// The other users of the offline root share the blob folder: a key one of
// their databases names stays. A database that exists but cannot be read
// keeps every candidate, and so does a users folder that cannot be listed.
void drop_referenced_by_other_users(const fs::path& users_dir, const std::string& current_folder,
                                    std::unordered_set<std::string>& candidates) {
  std::error_code ec;
  fs::directory_iterator it(users_dir, ec);
  if (ec) {
    candidates.clear();
    return;
  }
  for (fs::directory_iterator end; it != end && !candidates.empty(); it.increment(ec)) {
    if (ec) break;
    if (!current_folder.empty() && it->path().filename() == current_folder) continue;
    const fs::path file = it->path() / "bodies.db";
    struct stat sb {};
    if (::lstat(file.c_str(), &sb) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // no database: it names nothing
      candidates.clear();
      return;
    }
    auto conn = db::Connection::open(file, db::OpenOptions{.create = false, .read_only = true,
                                                           .busy_timeout_ms = cache_busy_ms()});
    if (!conn || !conn->exec("BEGIN") || !drop_referenced(*conn, candidates)) {
      candidates.clear();
      return;
    }
    (void)conn->exec("COMMIT");
  }
  if (ec) candidates.clear();
}

}  // namespace

std::string cache_file_account_id(const std::string& file_name) {
  if (!file_name.ends_with(kCacheSuffix) || file_name == "accounts.db") return {};
  if (!utf8::is_valid(file_name)) return {};
  // Exactly one ending comes off: the cache of account "x.db" is "x.db.db",
  // and it must not be read as the cache of account "x".
  std::string id = file_name.substr(0, file_name.size() - kCacheSuffix.size());
  if (id.size() < kMinAccountIdBytes) return {};
  return id;
}

CacheScan scan_imap_caches(const fs::path& cache_dir, const std::vector<std::string>& configured) {
  CacheScan scan;
  scan.known_ids = configured;
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return scan;
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  scan.listing_complete = !ec;
  for (const std::string& name : names) {
    if (name.size() > kCacheSuffix.size() && name.ends_with(kCacheSuffix)) {
      scan.known_ids.push_back(name.substr(0, name.size() - kCacheSuffix.size()));
    }
    const std::string id = cache_file_account_id(name);
    if (id.empty()) continue;
    if (auto cache = read_cache(cache_dir / name, id)) scan.caches.push_back(std::move(*cache));
  }
  return scan;
}

Result<ReconcileReport> reconcile_imap(OfflineStore& store, const CacheScan& scan) {
  ReconcileReport report;
  report.accounts_scanned = static_cast<std::int64_t>(scan.caches.size());
  // Without a single readable cache nothing can be proven: a missing or empty
  // cache folder never deletes anything.
  if (report.accounts_scanned == 0) return report;

  auto conn = store.open_bodies_db();
  if (!conn) return std::unexpected(conn.error());
  const auto current_user = store.current_user();

  // Held until the last blob removal; taken before the bodies lock, as the
  // puts take it.
  BlobGcLock::ExclusiveGuard gc(blob_gc_lock());
  std::unordered_set<std::string> candidates;
  {
    auto lock = conn->lock();
    if (!lock) return std::unexpected(lock.error());
    auto deleted = delete_gone(lock->connection(), scan);
    if (!deleted) return std::unexpected(deleted.error());
    report.bodies_deleted = deleted->bodies;
    report.attachments_deleted = deleted->attachments;
    candidates = std::move(deleted->blob_candidates);
    // Still under the lock: what this database names stays.
    if (auto r = drop_referenced(lock->connection(), candidates); !r) return std::unexpected(r.error());
  }

  if (!candidates.empty()) {
    auto root = store.root();
    if (!root) {
      candidates.clear();
    } else {
      drop_referenced_by_other_users(*root / "users", current_user ? user_folder_name(*current_user) : std::string(),
                                     candidates);
    }
  }
  for (const std::string& key : candidates) {
    auto removed = store.delete_blob(key);
    if (removed && *removed) ++report.blobs_deleted;
  }

  std::fprintf(stderr, "[offline_bodies_reconcile_imap] scanned %lld accounts, deleted %lld bodies, %lld attachments, %lld blobs\n",
               static_cast<long long>(report.accounts_scanned), static_cast<long long>(report.bodies_deleted),
               static_cast<long long>(report.attachments_deleted), static_cast<long long>(report.blobs_deleted));
  return report;
}

std::string encode_reconcile_report(const ReconcileReport& r) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_signed("accounts_scanned", r.accounts_scanned);
  w.member_signed("bodies_deleted", r.bodies_deleted);
  w.member_signed("attachments_deleted", r.attachments_deleted);
  w.member_signed("blobs_deleted", r.blobs_deleted);
  w.end_object();
  return out;
}

}  // namespace velto::offline
