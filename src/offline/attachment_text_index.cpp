// Attachment text index rows by key, progress counts and the two searches.
#include "offline/attachment_text_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "offline/bodies_schema.hpp"
#include "offline/fts_key_table.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace {

// Keeps each attachment's full-text row reachable by its key and answers text searches over those
// rows. Insert and delete first make sure the key table exists. Insert then writes the index row
// and maps its rowid to the key, while delete hands the table's SQL and a key binder to the shared
// key-table code. Searches go straight to the full-text index and never consult the key table.
// Progress counts come from the stored status words, and the two encoders turn counts and hits
// into JSON.
constexpr const char* kKeysExist =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'attachment_text_fts_keys'";

// Filled from the index in the same savepoint that creates it, so it never
// misses a row that existed before it.
constexpr std::string_view kCreateKeys = R"sql(
SAVEPOINT attachment_text_keys_create;
CREATE TABLE IF NOT EXISTS attachment_text_fts_keys (
  fts_rowid INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid TEXT NOT NULL,
  part_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS attachment_text_fts_keys_key
  ON attachment_text_fts_keys(account_id, folder, uid, part_id);
INSERT OR REPLACE INTO attachment_text_fts_keys (fts_rowid, account_id, folder, uid, part_id)
  SELECT rowid, account_id, folder, uid, part_id FROM attachment_text_fts
  WHERE account_id IS NOT NULL AND folder IS NOT NULL AND uid IS NOT NULL AND part_id IS NOT NULL;
RELEASE attachment_text_keys_create;
)sql";

// Parameter order is a contract here: find and forget take the four key parts from ?1, but
// delete_row takes the rowid at ?1 and the key from ?2. ROLLBACK TO undoes the work yet leaves the
// savepoint open, so the RELEASE after it is needed to close it.
constexpr fts_keys::KeyTableSql kKeyTable{
    .exists = kKeysExist,
    .create = kCreateKeys,
    .rollback_create = "ROLLBACK TO attachment_text_keys_create; RELEASE attachment_text_keys_create",
    .find = "SELECT fts_rowid FROM attachment_text_fts_keys WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND "
            "part_id = ?4",
    .delete_row = "DELETE FROM attachment_text_fts WHERE rowid = ?1 AND account_id = ?2 AND folder = ?3 AND uid = ?4 "
                  "AND part_id = ?5",
    .forget = "DELETE FROM attachment_text_fts_keys WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND part_id = ?4",
};

// The statement's own rejection of its query (syntax, unknown column) as
// opposed to a failure of the database (I/O, corruption, busy, memory).
bool query_rejected(int rc) { return (rc & 0xff) == SQLITE_ERROR; }

// Gives false and leaves out untouched unless the stored value is text. The type is tested first
// because sqlite3_column_text would convert a number to text. The byte count is read after the
// text, so it measures the same UTF-8 form and keeps embedded NULs.
bool text_at(sqlite3_stmt* st, int col, std::string& out) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  return true;
}

}  // namespace

Result<void> ensure_attachment_text_keys(db::Connection& conn) { return fts_keys::ensure(conn, kKeyTable); }

Result<void> attachment_text_delete_key(db::Connection& conn, const AttachmentKey& key) {
  if (auto r = ensure_attachment_text_keys(conn); !r) return r;
  // The binder receives the number of its first parameter because the key starts at ?1 in some of
  // the table's statements and at ?2 in delete_row.
  return fts_keys::delete_key_rows(conn, kKeyTable,
                                   [&](db::Statement& st, int first) { bind_attachment_key(st, key, first); });
}

// Adds a row without removing earlier ones for the same key, and the key index is not unique, so a
// caller that wants to replace text must delete the key first.
Result<void> attachment_text_insert(db::Connection& conn, const AttachmentKey& key, std::string_view filename,
                                    std::string_view text) {
  if (auto r = ensure_attachment_text_keys(conn); !r) return r;
  auto ins = conn.cached(
      "INSERT INTO attachment_text_fts (account_id, folder, uid, part_id, filename, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!ins) return std::unexpected(ins.error());
  bind_attachment_key(**ins, key);
  (*ins)->bind(5, filename).bind(6, text);
  if (auto r = (*ins)->run(); !r) return r;
  // Must be read before the mapping is written, since that insert changes the connection's last
  // rowid.
  const std::int64_t rowid = conn.last_insert_rowid();
  // OR REPLACE lets a reused rowid take over a mapping left behind by an earlier row.
  auto map = conn.cached(
      "INSERT OR REPLACE INTO attachment_text_fts_keys (fts_rowid, account_id, folder, uid, part_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!map) return std::unexpected(map.error());
  (*map)->bind(1, rowid);
  bind_attachment_key(**map, key, 2);
  return (*map)->run();
}

// The statuses exclude one another, so no row is counted twice: 3 pending, 5 ok and 1 needs-ocr
// give a total of 8. The first term of the sum is widened to 64 bits, so adding the 32-bit counts
// cannot wrap.
AttachmentTextProgress attachment_text_progress(db::Connection& conn) {
  AttachmentTextProgress p;
  p.pending = count_attachments_where(conn, "text_status IS NULL");
  p.ok = count_attachments_where(conn, "text_status = 'ok'");
  p.empty = count_attachments_where(conn, "text_status = 'empty'");
  p.error = count_attachments_where(conn, "text_status = 'error'");
  p.encrypted = count_attachments_where(conn, "text_status = 'encrypted'");
  p.skipped_size = count_attachments_where(conn, "text_status = 'skipped-size'");
  p.skipped_unsupported = count_attachments_where(conn, "text_status = 'skipped-unsupported'");
  // Rows with any other status word (needs-ocr) are in none of the counts.
  p.total_with_blob = std::uint64_t{p.pending} + p.ok + p.empty + p.error + p.encrypted + p.skipped_size +
                      p.skipped_unsupported;
  return p;
}

std::string encode_attachment_text_progress(const AttachmentTextProgress& p) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_unsigned("pending", p.pending);
  w.member_unsigned("ok", p.ok);
  w.member_unsigned("empty", p.empty);
  w.member_unsigned("error", p.error);
  w.member_unsigned("encrypted", p.encrypted);
  w.member_unsigned("skipped_size", p.skipped_size);
  w.member_unsigned("skipped_unsupported", p.skipped_unsupported);
  w.member_unsigned("total_with_blob", p.total_with_blob);
  w.end_object();
  return out;
}

// " ..PDF " becomes "pdf" and "tar.gz" keeps its inner dot. Order and duplicates are kept.
std::vector<std::string> clean_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const std::string& entry : extensions) {
    std::string_view e = trim_unicode_space(entry);
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    // An empty entry would turn into the pattern "%.", which matches only names ending in a dot.
    // If every entry is dropped, the search applies no extension filter.
    if (e.empty()) continue;
    out.push_back(ascii_lower(e));
  }
  return out;
}

Result<std::vector<AttachmentTextHit>> search_attachment_text(db::Connection& conn, const AttachmentTextSearch& req) {
  std::string sql;
  std::vector<std::string> values;  // bound from ?3 on, in order
  if (!req.full) {
    sql =
        "SELECT account_id, folder, uid, part_id, filename, snippet(attachment_text_fts, 5, '‹', '›', '…', 20) "
        "FROM attachment_text_fts WHERE attachment_text_fts MATCH ?1 ORDER BY rank LIMIT ?2";
  } else {
    // The left join keeps a hit whose message has no bodies row; its headers then come back NULL.
    sql =
        "SELECT f.account_id, f.folder, f.uid, f.part_id, f.filename, "
        "snippet(attachment_text_fts, 5, '‹', '›', '…', 20), b.headers_json FROM attachment_text_fts f "
        "LEFT JOIN bodies b ON b.account_id = f.account_id AND b.folder = f.folder AND b.uid = f.uid "
        "WHERE attachment_text_fts MATCH ?1";
    // ?1 and ?2 are the query and the limit. From here n advances with each value pushed, so
    // values[i] belongs to ?(i + 3): two folders and one extension use ?3, ?4 and ?5.
    int n = 3;
    // Only parameter numbers are written into the text; every value is bound.
    if (!req.folders.empty()) {
      sql += " AND (";
      for (std::size_t k = 0; k < req.folders.size(); ++k, ++n) {
        if (k > 0) sql += " OR ";
        // One parameter serves both tests, so "Archive" finds "Archive" and "Work/Archive" but not
        // "Archive/2024".
        sql += fmt::format("(f.folder = ?{0} OR f.folder LIKE '%/' || ?{0})", n);
        values.push_back(req.folders[k]);
      }
      sql += ")";
    }
    const std::vector<std::string> exts = clean_extensions(req.extensions);
    if (!exts.empty()) {
      sql += " AND (";
      for (std::size_t k = 0; k < exts.size(); ++k, ++n) {
        if (k > 0) sql += " OR ";
        // Both sides are lower-cased, so "pdf" finds "Report.PDF". A NULL file name never matches.
        sql += fmt::format("LOWER(f.filename) LIKE ?{}", n);
        values.push_back("%." + exts[k]);
      }
      sql += ")";
    }
    // The limit applies after the filters but before unreadable rows are skipped below, so fewer
    // hits than the limit can come back even when more rows match.
    sql += " ORDER BY rank LIMIT ?2";
  }

  auto st = conn.prepare(sql);
  // A failure to prepare is returned as an error; only a rejection while stepping ends the search
  // quietly.
  if (!st) return std::unexpected(st.error());
  // Without the clamp, a limit of 2^63 or more would turn negative, which SQLite takes as no limit
  // at all.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(req.limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  st->bind(1, req.query).bind(2, limit);
  for (std::size_t i = 0; i < values.size(); ++i) st->bind(static_cast<int>(i + 3), values[i]);
  std::vector<AttachmentTextHit> hits;
  sqlite3_stmt* raw = st->raw();
  for (;;) {
    auto row = st->step();
    if (!row) {
      // The engine reads the query lazily, so its rejection can come at any
      // step; the hits read before it stand. The failed step has left its
      // code on the connection.
      if (query_rejected(sqlite3_errcode(conn.raw()))) break;
      return std::unexpected(row.error());
    }
    if (!*row) break;
    AttachmentTextHit hit;
    // Reading stops at the first column that is not text, and the partly filled hit is then
    // discarded.
    bool readable = text_at(raw, 0, hit.account_id) && text_at(raw, 1, hit.folder) && text_at(raw, 2, hit.uid) &&
                    text_at(raw, 3, hit.part_id) && text_at(raw, 4, hit.filename) && text_at(raw, 5, hit.snippet);
    if (readable && req.full) {
      const int t = sqlite3_column_type(raw, 6);
      if (t == SQLITE_TEXT) {
        // The string must exist before text_at can write into it. NULL headers leave the optional
        // empty and keep the hit, while any other non-text type drops the row.
        hit.headers_json.emplace();
        text_at(raw, 6, *hit.headers_json);
      } else if (t != SQLITE_NULL) {
        readable = false;
      }
    }
    if (readable) hits.push_back(std::move(hit));
  }
  return hits;
}

// Pass the same full flag as the search used: without it the headers are left out even when a hit
// carries them. No hits give an empty array.
std::string encode_attachment_text_hits(const std::vector<AttachmentTextHit>& hits, bool full) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_array();
  for (const AttachmentTextHit& h : hits) {
    w.begin_object();
    w.member_string("account_id", h.account_id);
    w.member_string("folder", h.folder);
    w.member_string("uid", h.uid);
    w.member_string("part_id", h.part_id);
    w.member_string("filename", h.filename);
    w.member_string("snippet", h.snippet);
    if (full) w.member_optional_string("headers_json", h.headers_json);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace velto::offline
