// Backfill bookkeeping over "bodies", "mail_attachments" and "folder_backfill".
#include "offline/backfill.hpp"

#include <sqlite3.h>

#include <unordered_set>

#include "records/json_text.hpp"

namespace velto::offline {
namespace {

// The compact JSON form of a non-empty array of objects under "attachments".
constexpr const char* kNeedsAttachments =
    " b.headers_json IS NOT NULL AND b.headers_json LIKE '%\"attachments\":[{%' AND NOT EXISTS "
    "(SELECT 1 FROM mail_attachments a WHERE a.account_id = b.account_id AND a.folder = b.folder AND "
    "a.uid = b.uid)";

}  // namespace

// Asks the table which candidates are present and then subtracts them, so the result follows the
// caller's list and not the table's order. With candidates 7, 9, 7 and only 9 present, the result
// is 7, 7. An empty list gives "IN ()", which SQLite accepts and which matches nothing.
Result<std::vector<std::string>> missing_body_uids(db::Connection& conn, std::string_view account_id,
                                                   std::string_view folder, std::span<const std::string> candidates) {
  std::string sql = "SELECT uid FROM bodies WHERE account_id = ? AND folder = ? AND uid IN (";
  // One placeholder per candidate: three give "?,?,?". SQLite caps the parameters of a statement,
  // so a list beyond that cap fails in prepare and comes back as an error.
  for (std::size_t i = 0; i < candidates.size(); ++i) sql.append(i == 0 ? "?" : ",?");
  // A row alone does not make a body present: it needs headers plus either an HTML or a text part,
  // or headers that carry the tombstone marker. A row with headers only is still reported as
  // missing.
  sql.append(
      ") AND headers_json IS NOT NULL AND ((html_gz IS NOT NULL OR text_gz IS NOT NULL) OR headers_json LIKE "
      "'%\"tombstone\"%')");
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, account_id).bind(2, folder);
  // Parameters 1 and 2 hold the account and folder, so candidate 0 binds to 3.
  for (std::size_t i = 0; i < candidates.size(); ++i) st->bind(static_cast<int>(i + 3), candidates[i]);
  std::unordered_set<std::string> found;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Fails the whole call, unlike find_attachment_backfill, which skips such a row.
    if (st->column_type(0) != SQLITE_TEXT) return fail("unexpected column type in bodies");
    found.insert(st->column_text(0));
  }
  std::vector<std::string> missing;
  for (const std::string& uid : candidates) {
    if (!found.contains(uid)) missing.push_back(uid);
  }
  return missing;
}

Result<std::optional<std::string>> backfill_stamp_get(db::Connection& conn, std::string_view account_id,
                                                      std::string_view folder) {
  auto st = conn.cached("SELECT sync_id FROM folder_backfill WHERE account_id = ?1 AND folder = ?2");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, account_id).bind(2, folder);
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  // No stamp for this folder is an empty optional, distinct from a failed query.
  if (!*row) return std::optional<std::string>{};
  if ((*st)->column_type(0) != SQLITE_TEXT) {
    (*st)->reset();
    return fail("unexpected column type in folder_backfill");
  }
  // The text is copied out before the reset, which ends the row. The reset matters because the
  // cached statement outlives this call and would otherwise stay open on its row.
  std::string stamp = (*st)->column_text(0);
  (*st)->reset();
  return std::optional<std::string>(std::move(stamp));
}

Result<void> backfill_stamp_set(db::Connection& conn, std::string_view account_id, std::string_view folder,
                                std::string_view sync_id, std::int64_t now) {
  // The conflict clause relies on a unique key over account_id and folder, so a folder keeps one
  // stamp and a later call overwrites both sync_id and updated.
  auto st = conn.prepare(
      "INSERT INTO folder_backfill (account_id, folder, sync_id, updated) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(account_id, folder) DO UPDATE SET sync_id = excluded.sync_id, updated = excluded.updated");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account_id).bind(2, folder).bind(3, sync_id).bind(4, now);
  return st->run();
}

Result<std::vector<AttachmentBackfillCandidate>> find_attachment_backfill(db::Connection& conn, std::int64_t limit) {
  // There is no ORDER BY, so which messages a small limit picks is left to SQLite.
  auto st = conn.prepare(std::string("SELECT b.account_id, b.folder, b.uid, b.headers_json FROM bodies b WHERE") +
                         kNeedsAttachments + " LIMIT ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, limit);
  std::vector<AttachmentBackfillCandidate> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    bool texts = true;
    for (int col = 0; col < 4; ++col) texts = texts && st->column_type(col) == SQLITE_TEXT;
    // The limit was already applied by the query, so a skipped row is not replaced: limit 10 with
    // one unreadable row gives 9.
    if (!texts) continue;  // an unreadable row is left out
    rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
  }
  return rows;
}

// Shares its condition with find_attachment_backfill but checks no column types, so it can exceed
// the number of rows listed there.
Result<std::int64_t> count_attachment_backfill(db::Connection& conn) {
  auto st = conn.prepare(std::string("SELECT COUNT(*) FROM bodies b WHERE") + kNeedsAttachments);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no row from COUNT(*)");
  return st->column_int64(0);
}

// Stored headers go out as a string member, not as a nested object, so the reader has to parse
// them separately. No rows give an empty array.
std::string encode_attachment_backfill(const std::vector<AttachmentBackfillCandidate>& rows) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_array();
  for (const AttachmentBackfillCandidate& r : rows) {
    w.begin_object();
    w.member_string("account_id", r.account_id);
    w.member_string("folder", r.folder);
    w.member_string("uid", r.uid);
    w.member_string("headers_json", r.headers_json);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace velto::offline
