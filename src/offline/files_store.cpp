// Stored files in "file_blobs". Nothing deletes a row; a path stored again
// names its new blob and the old blob stays in the shared store.
#include "offline/files_store.hpp"

#include <sqlite3.h>

#include "offline/blob_row_usage.hpp"
#include "records/json_text.hpp"

namespace velto::offline {

// Timestamp ?5 is bound once and fills both fetched_at and last_read_at, so storing a file also
// counts as reading it. On a known path each of the other columns is overwritten, and no trace of
// the previous blob_sha256 stays in the row.
Result<void> put_file(db::Connection& conn, std::string_view path, const FileRow& row, std::int64_t now) {
  auto st = conn.prepare(
      "INSERT INTO file_blobs (path, blob_sha256, size, mtime, fetched_at, last_read_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(path) DO UPDATE SET blob_sha256 = excluded.blob_sha256, "
      "size = excluded.size, mtime = excluded.mtime, fetched_at = excluded.fetched_at, "
      "last_read_at = excluded.last_read_at");
  if (!st) return std::unexpected(st.error());
  st->bind(1, path).bind(2, row.blob_sha256).bind(3, row.size).bind(4, row.mtime).bind(5, now);
  return st->run();
}

Result<std::optional<FileRow>> get_file_row(db::Connection& conn, std::string_view path) {
  auto st = conn.cached("SELECT size, mtime, blob_sha256 FROM file_blobs WHERE path = ?1");
  if (!st) return std::unexpected(st.error());
  db::Statement& get = **st;
  get.bind(1, path);
  auto found = get.step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<FileRow>{};
  // Types are taken before any value is read, because SQLite leaves a column's type undefined once
  // a read has converted it.
  const int mt = get.column_type(1);
  const bool readable = get.column_type(0) == SQLITE_INTEGER && (mt == SQLITE_NULL || mt == SQLITE_INTEGER) &&
                        get.column_type(2) == SQLITE_TEXT;
  FileRow row;
  if (readable) {
    row.size = get.column_int64(0);
    if (mt == SQLITE_INTEGER) row.mtime = get.column_int64(1);
    row.blob_sha256 = get.column_text(2);
  }
  // The values are already copied into `row`; the reset ends the read, so the cached statement
  // does not keep a read transaction open.
  get.reset();
  if (!readable) return std::optional<FileRow>{};
  return std::optional<FileRow>(std::move(row));
}

// An unknown path matches no row, so nothing is inserted here.
void touch_file(db::Connection& conn, std::string_view path, std::int64_t now) {
  auto st = conn.prepare("UPDATE file_blobs SET last_read_at = ?2 WHERE path = ?1");
  if (!st) return;
  st->bind(1, path).bind(2, now);
  (void)st->run();
}

// Only the row's existence counts: a row that get_file_row gives as absent for its column types
// still gives true here.
Result<bool> has_file(db::Connection& conn, std::string_view path) {
  auto st = conn.cached("SELECT 1 FROM file_blobs WHERE path = ?1");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, path);
  auto found = (*st)->step();
  if (!found) return std::unexpected(found.error());
  const bool has = *found;
  (*st)->reset();
  return has;
}

// SUM over no rows is NULL, hence the COALESCE to 0. Sizes are added per path and blobs counted
// once: two paths sharing one 10-byte blob give 2 rows, 20 bytes and 1 blob.
Result<records::BlobUsage> file_stats(db::Connection& conn) {
  return blob_row_usage(conn, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM file_blobs",
                        "SELECT COUNT(DISTINCT blob_sha256) FROM file_blobs", "file");
}

std::string encode_stored_file(std::string_view path, const FileRow& row, const std::optional<std::string>& data_b64) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_string("path", path);
  w.member_signed("size", row.size);
  w.member_optional_signed("mtime", row.mtime);
  w.member_string("blob_sha256", row.blob_sha256);
  w.member_optional_string("data_b64", data_b64);
  w.end_object();
  return out;
}

}  // namespace velto::offline
