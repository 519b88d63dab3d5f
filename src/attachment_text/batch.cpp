// The attachment text batch and the reset of unsupported rows.
#include "attachment_text/batch.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/time.hpp"
#include "offline/attachment_text_index.hpp"
#include "offline/column_reads.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"

namespace velto::attachment_text {
namespace {

using offline::AttachmentKey;
using offline::bind_attachment_key;
using offline::column::read_opt_text;
using offline::column::read_text;

// Extracts text from stored attachments in batches and keeps the search index in step with the
// rows. A batch selects waiting rows under the lock, then reads and extracts each blob without it,
// and takes the lock again only to write that row's outcome. A NULL text_status is what marks a
// row as waiting, so writing a status takes it out of the queue and reset_unsupported puts it back
// by clearing the status.
void count(BatchCounts& c, ExtractionStatus status) {
  switch (status) {
    case ExtractionStatus::ok: ++c.ok; break;
    // Both statuses share one counter: one empty row and one needs_ocr row give empty = 2.
    case ExtractionStatus::empty:
    case ExtractionStatus::needs_ocr: ++c.empty; break;
    case ExtractionStatus::error: ++c.error; break;
    case ExtractionStatus::skipped_size: ++c.skipped_size; break;
    case ExtractionStatus::encrypted: ++c.encrypted; break;
    case ExtractionStatus::skipped_unsupported: ++c.skipped_unsupported; break;
  }
}

// The bytes of the row's blob, or why they cannot be had. The size is
// looked at first: a blob over the input limit is not read at all.
struct BlobBytes {
  std::string bytes;
  // When set, bytes is empty and must not be taken for an empty blob.
  bool oversized = false;
};

Result<BlobBytes> read_blob_checked(offline::OfflineStore& store, const std::string& key) {
  auto path = store.blob_path(key);
  if (!path) return std::unexpected(path.error());
  struct stat sb {};
  // A blob of exactly max_input_bytes is still read. If stat fails, the read below decides what is
  // reported.
  if (::stat(path->c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
      static_cast<std::uint64_t>(sb.st_size) > max_input_bytes) {
    return BlobBytes{{}, true};
  }
  auto bytes = store.read_blob(key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail("blob {} not found", key);
  return BlobBytes{std::move(**bytes), false};
}

// A row whose blob cannot be read: "error", extractor left as it was.
Result<void> mark_failed(const offline::SharedConnection& conn, const PendingAttachment& row, BatchCounts& counts) {
  // Only a failed lock is returned. A failed prepare or update is passed over so that the batch
  // can go on with the next row.
  auto lock = conn.lock();
  if (!lock) return std::unexpected(lock.error());
  auto st = lock->connection().prepare(
      "UPDATE mail_attachments SET text_status='error', text_extracted_at=?1 WHERE account_id=?2 AND folder=?3 "
      "AND uid=?4 AND part_id=?5 AND blob_sha256=?6");
  if (st) {
    st->bind(1, now_unix_ms());
    // The key fills four parameters from the given index, here ?2 to ?5, which leaves ?6 for the
    // blob's hash. Matching the hash keeps the error off a row that has been given another blob
    // since it was selected.
    bind_attachment_key(*st, row.key, 2);
    st->bind(6, row.blob_sha256);
    (void)st->run();
  }
  ++counts.error;
  ++counts.processed;
  return {};
}

// The row's transaction: its status, and its index row replaced.
Result<void> record(db::Connection& c, const PendingAttachment& row, const ExtractionResult& result) {
  // Status and index change are committed together, so a row is not marked ok while its text is
  // missing from the index.
  auto tx = db::Transaction::begin(c, db::Transaction::Kind::deferred);
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t now = now_unix_ms();
  auto update = c.prepare(
      "UPDATE mail_attachments SET text_status=?1, text_extractor=?2, text_extracted_at=?3 WHERE account_id=?4 "
      "AND folder=?5 AND uid=?6 AND part_id=?7 AND blob_sha256=?8");
  if (!update) return std::unexpected(update.error());
  update->bind(1, status_word(result.status)).bind(2, result.extractor).bind(3, now);
  bind_attachment_key(*update, row.key, 4);
  update->bind(8, row.blob_sha256);
  if (auto r = update->run(); !r) return r;
  // The row left or names other bytes now: its index belongs to what is
  // there, not to what was read.
  if (c.changes() == 0) return tx->commit();
  // Runs for every status, so text from an earlier extraction disappears even when the new result
  // has none, and a repeated extraction does not leave two entries.
  if (auto r = offline::attachment_text_delete_key(c, row.key); !r) return r;
  if (result.status == ExtractionStatus::ok && !result.text.empty()) {
    if (auto r = offline::attachment_text_insert(c, row.key, row.filename.value_or(""), result.text); !r) return r;
  }
  return tx->commit();
}

}  // namespace

// The six outcome counters add up to processed, for example 7 ok, 2 empty and 1 error for 10
// processed. The pending count stands apart: it tells what is left in the table.
std::string encode_batch_counts(const BatchCounts& c) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_unsigned("processed", c.processed);
  w.member_unsigned("ok", c.ok);
  w.member_unsigned("empty", c.empty);
  w.member_unsigned("error", c.error);
  w.member_unsigned("encrypted", c.encrypted);
  w.member_unsigned("skipped_size", c.skipped_size);
  w.member_unsigned("skipped_unsupported", c.skipped_unsupported);
  w.member_unsigned("pending", c.pending);
  w.end_object();
  return out;
}

// Returns the most recently fetched rows first. Rows without a blob hash are left out, as there
// would be nothing to read.
Result<std::vector<PendingAttachment>> select_pending(db::Connection& conn, std::uint32_t limit) {
  auto st = conn.prepare(
      "SELECT account_id, folder, uid, part_id, filename, mime, blob_sha256 FROM mail_attachments "
      "WHERE text_status IS NULL AND blob_sha256 IS NOT NULL ORDER BY fetched_at DESC LIMIT ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, static_cast<std::int64_t>(limit));
  std::vector<PendingAttachment> rows;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    PendingAttachment row;
    // A row with an unreadable column is dropped and keeps its NULL status, so fewer rows than the
    // limit may come back. A missing filename or type does not drop it.
    if (read_text(*st, 0, row.key.account_id) && read_text(*st, 1, row.key.folder) && read_text(*st, 2, row.key.uid) &&
        read_text(*st, 3, row.key.part_id) && read_opt_text(*st, 4, row.filename) && read_opt_text(*st, 5, row.mime) &&
        read_text(*st, 6, row.blob_sha256)) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Takes the connection's lock itself, so the caller should not be holding it. An unreadable blob
// counts as a handled row; an error is returned only when the lock or the database write fails.
Result<void> process_pending(offline::OfflineStore& store, const offline::SharedConnection& conn,
                             const PendingAttachment& row, BatchCounts& counts) {
  auto blob = read_blob_checked(store, row.blob_sha256);
  if (!blob) return mark_failed(conn, row, counts);  // the failure's text is not kept

  // An oversized blob gets a ready-made result and then takes the same path as an extracted one,
  // so its status is stored too.
  const ExtractionResult result =
      blob->oversized ? refused_for_size()
                      : run_extractors(extractor_registry(), blob->bytes, row.mime.value_or(""), row.filename.value_or(""));
  blob->bytes = std::string();  // not held across the wait for the lock

  auto lock = conn.lock();
  if (!lock) return std::unexpected(lock.error());
  if (auto r = record(lock->connection(), row, result); !r) return r;
  // Counted only after the record has succeeded, so a row whose write failed does not appear in
  // the totals.
  count(counts, result.status);
  ++counts.processed;
  return {};
}

Result<BatchCounts> process_attachment_text_batch(offline::OfflineStore& store, std::uint32_t limit) {
  // A limit of 0 becomes 1, and one above max_batch_rows is cut down to it.
  limit = std::clamp<std::uint32_t>(limit, 1, max_batch_rows);
  auto conn = store.open_bodies_db();
  if (!conn) return std::unexpected(conn.error());
  std::vector<PendingAttachment> rows;
  {
    // The inner scope releases the lock before the loop, where each row takes it anew.
    auto lock = conn->lock();
    if (!lock) return std::unexpected(lock.error());
    auto selected = select_pending(lock->connection(), limit);
    if (!selected) return std::unexpected(selected.error());
    rows = std::move(*selected);
  }
  BatchCounts counts;
  for (const PendingAttachment& row : rows) {
    // An error here ends the batch and its counts are not returned, but rows recorded earlier stay
    // committed. Rows not yet reached still have a NULL status and are found by the next batch.
    if (auto r = process_pending(store, *conn, row, counts); !r) return std::unexpected(r.error());
  }
  // Counted after the loop, so it covers rows beyond the limit and those added meanwhile: with 50
  // waiting and 20 recorded, 30 remain if none arrive.
  auto lock = conn->lock();
  if (!lock) return std::unexpected(lock.error());
  auto pending = lock->connection().query_int64(
      "SELECT COUNT(*) FROM mail_attachments WHERE text_status IS NULL AND blob_sha256 IS NOT NULL");
  // A failed count leaves pending at its initial value instead of failing the batch, since the
  // rows are already done.
  if (pending && *pending && **pending > 0) counts.pending = static_cast<std::uint32_t>(**pending);
  return counts;
}

Result<std::uint32_t> reset_unsupported(db::Connection& conn) {
  // Keys are collected first and updated afterwards, so the select does not walk over rows that
  // are being changed.
  std::vector<AttachmentKey> accepted;
  {
    auto st = conn.prepare(
        "SELECT account_id, folder, uid, part_id, filename, mime FROM mail_attachments "
        "WHERE text_status = 'skipped-unsupported'");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(step.error());  // nothing has been changed yet
      if (!*step) break;
      AttachmentKey key;
      std::optional<std::string> filename;
      std::optional<std::string> mime;
      if (!read_text(*st, 0, key.account_id) || !read_text(*st, 1, key.folder) || !read_text(*st, 2, key.uid) ||
          !read_text(*st, 3, key.part_id) || !read_opt_text(*st, 4, filename) || !read_opt_text(*st, 5, mime)) {
        continue;
      }
      // Asks the current registry with the same type and filename fallbacks that extraction uses,
      // so only rows that would now find an extractor are reset.
      if (find_extractor(extractor_registry(), mime.value_or(""), filename.value_or("")) != nullptr) {
        accepted.push_back(std::move(key));
      }
    }
  }
  std::uint32_t reset = 0;
  for (const AttachmentKey& key : accepted) {
    auto st = conn.cached(
        "UPDATE mail_attachments SET text_status = NULL, text_extractor = NULL, text_extracted_at = NULL "
        "WHERE account_id=?1 AND folder=?2 AND uid=?3 AND part_id=?4");
    if (st) {
      // Here the key comes first, filling ?1 to ?4.
      bind_attachment_key(**st, key, 1);
      (void)(*st)->run();
    }
    ++reset;  // counted whether or not the update went through
  }
  return reset;
}

}  // namespace velto::attachment_text
