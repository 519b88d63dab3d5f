// Index rows of stored bodies, found by message key through "bodies_fts_keys".
#include "offline/body_fts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "offline/fts_key_table.hpp"
#include "offline/savepoint.hpp"

namespace velto::offline {
namespace {

constexpr const char* kKeysExist = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'bodies_fts_keys'";

// The key table is filled from the index in the same transaction that creates
// it, so it never misses a row that existed before it.
constexpr std::string_view kCreateKeys = R"sql(
SAVEPOINT bodies_fts_keys_create;
CREATE TABLE IF NOT EXISTS bodies_fts_keys (
  fts_rowid INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS bodies_fts_keys_key ON bodies_fts_keys(account_id, folder, uid);
INSERT OR REPLACE INTO bodies_fts_keys (fts_rowid, account_id, folder, uid)
  SELECT rowid, account_id, folder, uid FROM bodies_fts
  WHERE account_id IS NOT NULL AND folder IS NOT NULL AND uid IS NOT NULL;
RELEASE bodies_fts_keys_create;
)sql";

constexpr fts_keys::KeyTableSql kKeyTable{
    .exists = kKeysExist,
    .create = kCreateKeys,
    .rollback_create = "ROLLBACK TO bodies_fts_keys_create; RELEASE bodies_fts_keys_create",
    .find = "SELECT fts_rowid FROM bodies_fts_keys WHERE account_id = ?1 AND folder = ?2 AND uid = ?3",
    .delete_row = "DELETE FROM bodies_fts WHERE rowid = ?1 AND account_id = ?2 AND folder = ?3 AND uid = ?4",
    .forget = "DELETE FROM bodies_fts_keys WHERE account_id = ?1 AND folder = ?2 AND uid = ?3",
};

// A positive page count merges only levels that hold at least the table's
// 'usermerge' number of segments (or a merge already under way), so a quiet
// index costs a lookup.
constexpr const char* kMergeSql = "INSERT INTO bodies_fts(bodies_fts, rank) VALUES('merge', ?1)";
// The first merge step after a group: small, it mostly writes the group's
// rows out.
constexpr std::int64_t kFirstMergePages = 16;
// One step of the merging left for when no puts wait: short, so that a
// command queued meanwhile waits for one step only.
constexpr std::int64_t kIdleMergePages = 256;

}  // namespace

Result<void> ensure_fts_keys(db::Connection& conn) { return fts_keys::ensure(conn, kKeyTable); }

namespace {

Result<void> delete_key_rows(db::Connection& conn, std::string_view account_id, std::string_view folder,
                             std::string_view uid) {
  return fts_keys::delete_key_rows(conn, kKeyTable, [&](db::Statement& st, int first) {
    st.bind(first, account_id).bind(first + 1, folder).bind(first + 2, uid);
  });
}

Result<void> insert_row(db::Connection& conn, std::string_view account_id, std::string_view folder,
                        std::string_view uid, std::string_view body_text, std::string_view attachment_names) {
  auto ins = conn.cached(
      "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!ins) return std::unexpected(ins.error());
  (*ins)->bind(1, account_id).bind(2, folder).bind(3, uid).bind(4, body_text).bind(5, attachment_names);
  if (auto r = (*ins)->run(); !r) return r;
  const std::int64_t rowid = conn.last_insert_rowid();
  // A mapping left on this rowid by another key goes first, then a plain
  // insert. Not INSERT OR REPLACE: a statement that may write several rows
  // runs in a statement savepoint, and any savepoint makes the full-text
  // table write its pending rows out as a segment of their own, which in a
  // group commit would mean one small segment per put.
  auto drop = conn.cached("DELETE FROM bodies_fts_keys WHERE fts_rowid = ?1");
  if (!drop) return std::unexpected(drop.error());
  (*drop)->bind(1, rowid);
  if (auto r = (*drop)->run(); !r) return r;
  auto map = conn.cached("INSERT INTO bodies_fts_keys (fts_rowid, account_id, folder, uid) VALUES (?1, ?2, ?3, ?4)");
  if (!map) return std::unexpected(map.error());
  (*map)->bind(1, rowid).bind(2, account_id).bind(3, folder).bind(4, uid);
  return (*map)->run();
}

// Runs `work` once the key table exists, inside one savepoint, so the index
// and its key table change together or not at all.
template <class F>
Result<void> index_change(db::Connection& conn, F&& work) {
  if (auto r = ensure_fts_keys(conn); !r) return r;
  auto sp = Savepoint::begin(conn, "bodies_fts_upsert");
  if (!sp) return std::unexpected(sp.error());
  if (auto r = work(); !r) return r;
  return sp->release();
}

}  // namespace

Result<void> fts_delete_key(db::Connection& conn, std::string_view account_id, std::string_view folder,
                            std::string_view uid) {
  return index_change(conn, [&] { return delete_key_rows(conn, account_id, folder, uid); });
}

Result<void> fts_insert(db::Connection& conn, std::string_view account_id, std::string_view folder,
                        std::string_view uid, std::string_view body_text, std::string_view attachment_names) {
  return index_change(conn, [&] { return insert_row(conn, account_id, folder, uid, body_text, attachment_names); });
}

namespace {

Result<void> replace_rows(db::Connection& conn, std::string_view account_id, std::string_view folder,
                          std::string_view uid, std::string_view body_text, std::string_view attachment_names) {
  if (auto r = delete_key_rows(conn, account_id, folder, uid); !r) return r;
  if (body_text.empty() && attachment_names.empty()) return {};
  return insert_row(conn, account_id, folder, uid, body_text, attachment_names);
}

}  // namespace

Result<void> fts_upsert_unguarded(db::Connection& conn, std::string_view account_id, std::string_view folder,
                                  std::string_view uid, std::string_view body_text,
                                  std::string_view attachment_names) {
  if (auto r = ensure_fts_keys(conn); !r) return r;
  return replace_rows(conn, account_id, folder, uid, body_text, attachment_names);
}

namespace {

// One 'merge' of at most `pages` pages: the rows it changed (mostly the
// pages it wrote), or nothing when it failed.
std::optional<std::int64_t> merge_pages(db::Connection& conn, std::int64_t pages) {
  auto st = conn.cached(kMergeSql);
  if (!st) return std::nullopt;
  const sqlite3_int64 before = sqlite3_total_changes64(conn.raw());
  (*st)->bind(1, pages);
  if (!(*st)->run()) return std::nullopt;
  return sqlite3_total_changes64(conn.raw()) - before;
}

// Rowids grow with every insert, so the highest tells roughly how many
// documents the index has seen.
double documents_seen(db::Connection& conn) {
  auto st = conn.cached("SELECT max(fts_rowid) FROM bodies_fts_keys");
  if (!st) return 0;
  const bool row = (*st)->step().value_or(false);
  const double n = row ? static_cast<double>((*st)->column_int64(0)) : 0;
  (*st)->reset();
  return n;
}

}  // namespace

void fts_merge_after_puts(db::Connection& conn, std::size_t writes) {
  // The first, small step also writes the group's pending rows out as one
  // segment; the rows it changed tell that segment's size in pages.
  const auto flushed = merge_pages(conn, kFirstMergePages);
  if (!flushed) return;
  // Segments merge four at a time, so a segment of `writes` documents is
  // rewritten about log4(documents / writes) times before it joins the
  // largest ones. That many times its own size is the group's fair share of
  // merge work: enough to keep the index merged as it grows, and no more, so
  // a large merge spreads over the groups that follow it instead of falling
  // on the few that start it.
  const double per_segment = static_cast<double>(std::max<std::size_t>(writes, 1));
  const double rewrites = std::max(1.0, std::log(documents_seen(conn) / per_segment) / std::log(4.0));
  const auto budget = static_cast<std::int64_t>(static_cast<double>(*flushed) * rewrites);
  if (budget > kFirstMergePages) (void)merge_pages(conn, budget - kFirstMergePages);
}

bool fts_merge_when_idle(db::Connection& conn) {
  // A merge that found nothing to do changes fewer than two rows.
  const auto changed = merge_pages(conn, kIdleMergePages);
  return changed && *changed >= 2;
}

void fts_merge_after_deletes(db::Connection& conn, std::int64_t deletes) {
  (void)merge_pages(conn, std::max<std::int64_t>(deletes, kFirstMergePages));
}

Result<void> fts_delete_folder(db::Connection& conn, std::string_view account_id, std::string_view folder) {
  return index_change(conn, [&]() -> Result<void> {
    // A wipe is rare: scanning the index here also catches rows the key table
    // does not know.
    auto del = conn.prepare("DELETE FROM bodies_fts WHERE account_id = ?1 AND folder = ?2");
    if (!del) return std::unexpected(del.error());
    del->bind(1, account_id).bind(2, folder);
    if (auto r = del->run(); !r) return r;
    auto forget = conn.prepare("DELETE FROM bodies_fts_keys WHERE account_id = ?1 AND folder = ?2");
    if (!forget) return std::unexpected(forget.error());
    forget->bind(1, account_id).bind(2, folder);
    return forget->run();
  });
}

Result<void> fts_delete_all(db::Connection& conn) {
  return index_change(conn, [&] { return conn.exec("DELETE FROM bodies_fts; DELETE FROM bodies_fts_keys"); });
}

Result<void> fts_keys_purge_stale(db::Connection& conn) {
  if (auto r = ensure_fts_keys(conn); !r) return r;
  return conn.exec("DELETE FROM bodies_fts_keys WHERE fts_rowid NOT IN (SELECT rowid FROM bodies_fts)");
}

}  // namespace velto::offline
