// Stored attachments in "mail_attachments". The bytes live in the shared blob
// store; a part stored again with other bytes keeps its row and gets the new
// key, and its old blob stays for whoever else may name it.
#include "offline/attachments_store.hpp"

#include <sqlite3.h>

#include "offline/attachment_text_index.hpp"
#include "offline/blob_row_usage.hpp"
#include "offline/column_reads.hpp"
#include "offline/savepoint.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace {

constexpr const char* kGetSql =
    "SELECT filename, mime, size, blob_sha256 FROM mail_attachments "
    "WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND part_id = ?4";

constexpr const char* kOldKeySql =
    "SELECT blob_sha256 FROM mail_attachments WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND part_id = ?4";

constexpr const char* kUpsertSql =
    "INSERT INTO mail_attachments (account_id, folder, uid, part_id, filename, mime, size, blob_sha256, "
    "fetched_at, last_read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
    "ON CONFLICT(account_id, folder, uid, part_id) DO UPDATE SET filename = excluded.filename, "
    "mime = excluded.mime, size = excluded.size, blob_sha256 = excluded.blob_sha256, "
    "fetched_at = excluded.fetched_at, last_read_at = excluded.last_read_at, "
    "text_status = CASE WHEN mail_attachments.blob_sha256 IS excluded.blob_sha256 THEN text_status END, "
    "text_extractor = CASE WHEN mail_attachments.blob_sha256 IS excluded.blob_sha256 THEN text_extractor END, "
    "text_extracted_at = CASE WHEN mail_attachments.blob_sha256 IS excluded.blob_sha256 "
    "THEN text_extracted_at END";

// The same row for a part that has none yet (see write_attachment_row).
constexpr const char* kInsertSql =
    "INSERT INTO mail_attachments (account_id, folder, uid, part_id, filename, mime, size, blob_sha256, "
    "fetched_at, last_read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";

using column::read_opt_text;

}  // namespace

void bind_attachment_key(db::Statement& st, const AttachmentKey& key, int first) {
  st.bind(first, key.account_id).bind(first + 1, key.folder).bind(first + 2, key.uid).bind(first + 3, key.part_id);
}

Result<void> put_attachment(db::Connection& conn, const AttachmentKey& key, const AttachmentRow& row,
                            std::int64_t now) {
  auto sp = Savepoint::begin(conn, "attachment_put");
  if (!sp) return std::unexpected(sp.error());
  if (auto r = write_attachment_row(conn, key, row, now); !r) return r;
  return sp->release();
}

Result<void> write_attachment_row(db::Connection& conn, const AttachmentKey& key, const AttachmentRow& row,
                                  std::int64_t now) {
  // The old key decides whether the extracted text still describes the bytes.
  bool exists = false;
  std::optional<std::string> old_key;
  {
    auto found_st = conn.cached(kOldKeySql);
    if (!found_st) return std::unexpected(found_st.error());
    db::Statement& st = **found_st;
    bind_attachment_key(st, key);
    auto found = st.step();
    if (!found) return std::unexpected(found.error());
    exists = *found;
    if (*found && st.column_type(0) == SQLITE_TEXT) old_key = st.column_text(0);
    st.reset();
  }
  const bool bytes_changed = old_key && *old_key != row.blob_sha256;

  // The upsert may take a statement savepoint (SQLite decides by the shape
  // of the statement), and any savepoint makes the full-text tables write out
  // the rows they hold for the transaction as a segment of their own: in a
  // group with body puts, the bodies' index would get small segments to
  // merge. A part stored for the first time (the common case) gets a plain
  // one-row insert, which takes none; the caller's transaction holds the
  // write lock, so the lookup stays true.
  auto put = conn.cached(exists ? kUpsertSql : kInsertSql);
  if (!put) return std::unexpected(put.error());
  db::Statement& st = **put;
  bind_attachment_key(st, key);
  st.bind(5, row.filename).bind(6, row.mime).bind(7, row.size).bind(8, row.blob_sha256).bind(9, now);
  if (auto r = st.run(); !r) return r;
  if (bytes_changed) {
    if (auto r = attachment_text_delete_key(conn, key); !r) return r;
  }
  return {};
}

Result<std::optional<AttachmentRow>> get_attachment_row(db::Connection& conn, const AttachmentKey& key) {
  auto st = conn.cached(kGetSql);
  if (!st) return std::unexpected(st.error());
  db::Statement& get = **st;
  bind_attachment_key(get, key);
  auto found = get.step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<AttachmentRow>{};
  AttachmentRow row;
  const bool readable = read_opt_text(get, 0, row.filename) && read_opt_text(get, 1, row.mime) &&
                        get.column_type(2) == SQLITE_INTEGER && get.column_type(3) == SQLITE_TEXT;
  if (!readable) {
    get.reset();
    return std::optional<AttachmentRow>{};
  }
  row.size = get.column_int64(2);
  row.blob_sha256 = get.column_text(3);
  get.reset();
  return std::optional<AttachmentRow>(std::move(row));
}

void touch_attachment(db::Connection& conn, const AttachmentKey& key, std::int64_t now) {
  auto st = conn.prepare(
      "UPDATE mail_attachments SET last_read_at = ?5 WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND "
      "part_id = ?4");
  if (!st) return;
  bind_attachment_key(*st, key);
  st->bind(5, now);
  (void)st->run();
}

Result<bool> has_attachment(db::Connection& conn, const AttachmentKey& key) {
  auto st = conn.cached(
      "SELECT 1 FROM mail_attachments WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND part_id = ?4");
  if (!st) return std::unexpected(st.error());
  bind_attachment_key(**st, key);
  auto found = (*st)->step();
  if (!found) return std::unexpected(found.error());
  const bool has = *found;
  (*st)->reset();
  return has;
}

Result<records::BlobUsage> attachment_stats(db::Connection& conn) {
  return blob_row_usage(conn, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM mail_attachments",
                        "SELECT COUNT(DISTINCT blob_sha256) FROM mail_attachments", "attachment");
}

std::string encode_stored_attachment(const AttachmentRow& row, const std::optional<std::string>& data_b64) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_optional_string("filename", row.filename);
  w.member_optional_string("mime", row.mime);
  w.member_signed("size", row.size);
  w.member_string("blob_sha256", row.blob_sha256);
  w.member_optional_string("data_b64", data_b64);
  w.end_object();
  return out;
}

}  // namespace velto::offline
