// Index rows of stored bodies, found by message key through "bodies_fts_keys".
#include "offline/body_fts.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  auto map = conn.cached(
      "INSERT OR REPLACE INTO bodies_fts_keys (fts_rowid, account_id, folder, uid) VALUES (?1, ?2, ?3, ?4)");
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

void fts_merge_after_puts(db::Connection& conn, std::size_t writes) {
  // A positive page count merges only levels that hold at least the table's
  // 'usermerge' number of segments, so a quiet index costs a lookup.
  auto st = conn.cached("INSERT INTO bodies_fts(bodies_fts, rank) VALUES('merge', ?1)");
  if (!st) return;
  (*st)->bind(1, static_cast<std::int64_t>(std::max<std::size_t>(writes, 16)));
  (void)(*st)->run();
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
