// Eviction, wipes and statistics. No transaction: each statement commits by
// itself, so an interrupted eviction keeps what it already freed. Index rows
// go together with their bodies so that wiped text is neither found nor shown.
#include "offline/body_eviction.hpp"

#include <sqlite3.h>

#include "offline/body_fts.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace {

// Frees space by deleting the bodies read longest ago, wipes one folder or the whole store, and
// reports counts and sizes, overall or by folder. Eviction first collects a limited list of
// candidates and then deletes them one at a time until enough bytes are freed, while the wipes use
// one DELETE for the bodies. Each path then removes the matching index rows and ignores a failure
// there. Sizes are the uncompressed byte counts stored in the rows, and rows without a body, such
// as tombstones, are left out of eviction and statistics but not of wipes.
struct Candidate {
  std::string account_id;
  std::string folder;
  std::string uid;
  std::int64_t size = 0;
};

// SQLite checks column types loosely, so the stored type of each value is tested before it is
// read.
bool is_text(const db::Statement& st, int col) { return st.column_type(col) == SQLITE_TEXT; }
bool is_int(const db::Statement& st, int col) { return st.column_type(col) == SQLITE_INTEGER; }

}  // namespace

Result<std::int64_t> evict_lru(db::Connection& conn, std::int64_t bytes_to_free) {
  // A row that was never read sorts by fetched_at. The sum is NULL when either size is NULL, and
  // the type check below then skips the row.
  auto st = conn.prepare(
      "SELECT account_id, folder, uid, html_bytes + text_bytes AS sz FROM bodies "
      "WHERE html_gz IS NOT NULL OR text_gz IS NOT NULL "
      "ORDER BY COALESCE(last_read_at, fetched_at) ASC LIMIT 500");
  if (!st) return std::unexpected(st.error());
  std::vector<Candidate> candidates;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // A row whose size cannot be read is not a candidate.
    if (!is_text(*st, 0) || !is_text(*st, 1) || !is_text(*st, 2) || !is_int(*st, 3)) continue;
    candidates.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_int64(3)});
  }
  // Ends the SELECT before the deletes start, so no read is open on the table while its rows go.
  st->reset();

  std::int64_t freed = 0;
  std::int64_t deleted = 0;
  auto del = conn.cached("DELETE FROM bodies WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
  if (!del) return std::unexpected(del.error());
  for (const Candidate& c : candidates) {
    // Tested before each delete, so the last body may overshoot: to free 100 bytes from bodies of
    // 60, 70 and 50, the first two go and 130 is returned. A target of 0 or less deletes nothing.
    if (freed >= bytes_to_free) break;
    db::Statement& d = **del;
    d.reset();
    d.bind(1, c.account_id).bind(2, c.folder).bind(3, c.uid);
    // An error here ends the call without reporting the bytes freed so far, though the earlier
    // deletes stay in effect.
    if (auto r = d.run(); !r) return std::unexpected(r.error());
    (void)fts_delete_key(conn, c.account_id, c.folder, c.uid);
    ++deleted;
    freed += c.size;
  }
  // One merge after the loop, sized by the number of deletes, in place of one merge per body.
  if (deleted > 0) fts_merge_after_deletes(conn, deleted);
  return freed;
}

Result<std::int64_t> wipe_all(db::Connection& conn) {
  if (auto r = conn.exec("DELETE FROM bodies"); !r) return std::unexpected(r.error());
  // Must be read before the index is cleared, since the deletes there would replace the count.
  const std::int64_t n = conn.changes();
  (void)fts_delete_all(conn);
  return n;
}

Result<std::int64_t> wipe_folder(db::Connection& conn, std::string_view account_id, std::string_view folder) {
  auto st = conn.prepare("DELETE FROM bodies WHERE account_id = ?1 AND folder = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account_id).bind(2, folder);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // Taken before the index delete for the same reason as in wipe_all.
  const std::int64_t n = conn.changes();
  (void)fts_delete_folder(conn, account_id, folder);
  return n;
}

Result<BodyStats> body_stats(db::Connection& conn) {
  // An aggregate without GROUP BY gives one row even for an empty table; SUM is then NULL, and
  // COALESCE turns it into 0.
  auto st = conn.prepare(
      "SELECT COUNT(*), COALESCE(SUM(html_bytes + text_bytes), 0) FROM bodies "
      "WHERE html_gz IS NOT NULL OR text_gz IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || !is_int(*st, 0) || !is_int(*st, 1)) return fail("unexpected result of the body statistics");
  return BodyStats{st->column_int64(0), st->column_int64(1)};
}

std::string encode_body_stats(const BodyStats& stats) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_signed("count", stats.count);
  w.member_signed("bytes", stats.bytes);
  w.end_object();
  return out;
}

Result<std::vector<BodyFolderStats>> body_stats_by_folder(db::Connection& conn) {
  // The attachment count is a subquery and not a join, because a join would repeat each body once
  // per attachment and inflate both count and bytes. It covers all attachments of the folder, also
  // those of messages without a stored body. A folder that has attachments but no stored body
  // gives no row. Within an account, the folder with the most bodies comes first.
  auto st = conn.prepare(
      "SELECT b.account_id, b.folder, COUNT(*), COALESCE(SUM(b.html_bytes + b.text_bytes), 0), "
      "MIN(b.fetched_at), MAX(b.fetched_at), (SELECT COUNT(*) FROM mail_attachments a "
      "WHERE a.account_id = b.account_id AND a.folder = b.folder) FROM bodies b "
      "WHERE b.html_gz IS NOT NULL OR b.text_gz IS NOT NULL GROUP BY b.account_id, b.folder "
      "ORDER BY b.account_id, COUNT(*) DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<BodyFolderStats> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Columns 4 and 5 are left out of this check: a time that is not an integer only leaves its
    // optional field empty.
    if (!is_text(*st, 0) || !is_text(*st, 1) || !is_int(*st, 2) || !is_int(*st, 3) || !is_int(*st, 6)) {
      return fail("unexpected column type in bodies");
    }
    BodyFolderStats s;
    s.account_id = st->column_text(0);
    s.folder = st->column_text(1);
    s.count = st->column_int64(2);
    s.bytes = st->column_int64(3);
    s.attachment_count = st->column_int64(6);
    if (is_int(*st, 4)) s.oldest_ms = st->column_int64(4);
    if (is_int(*st, 5)) s.newest_ms = st->column_int64(5);
    out.push_back(std::move(s));
  }
  return out;
}

std::string encode_body_folder_stats(const std::vector<BodyFolderStats>& stats) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_array();
  for (const BodyFolderStats& s : stats) {
    w.begin_object();
    w.member_string("account_id", s.account_id);
    w.member_string("folder", s.folder);
    w.member_signed("count", s.count);
    w.member_signed("bytes", s.bytes);
    w.member_signed("attachment_count", s.attachment_count);
    // These two keys are in camel case, unlike the others; readers of the JSON depend on the exact
    // names.
    w.member_optional_signed("oldestMs", s.oldest_ms);
    w.member_optional_signed("newestMs", s.newest_ms);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace velto::offline
