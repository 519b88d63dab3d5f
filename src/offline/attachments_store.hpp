// Stored attachments: rows of "mail_attachments" naming the blob of a part's
// bytes. The blob is written or read by the caller outside the lock; these
// functions only touch the table. Callers hold the bodies connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "records/offline.hpp"

namespace velto::offline {

struct AttachmentKey {
  std::string account_id;
  std::string folder;
  std::string uid;
  std::string part_id;
};

// Binds the key's four columns to parameters ?first .. ?first+3, in the
// order account_id, folder, uid, part_id.
void bind_attachment_key(db::Statement& st, const AttachmentKey& key, int first = 1);

struct AttachmentRow {
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::int64_t size = 0;
  std::string blob_sha256;
};

// Inserts or replaces the row (both time stamps = now). When the part now
// names other bytes, its extracted-text state and text rows are cleared so
// that the text is extracted again from the new bytes.
Result<void> put_attachment(db::Connection& conn, const AttachmentKey& key, const AttachmentRow& row,
                            std::int64_t now);
// The same without a savepoint of its own, for a write of a group commit
// (whose transaction is rolled back as a whole when it fails).
Result<void> write_attachment_row(db::Connection& conn, const AttachmentKey& key, const AttachmentRow& row,
                                  std::int64_t now);

// The row, or nothing. A query that cannot run is an error; a row with
// unexpected column types reads as no row.
Result<std::optional<AttachmentRow>> get_attachment_row(db::Connection& conn, const AttachmentKey& key);
// Sets last_read_at; failures are ignored.
void touch_attachment(db::Connection& conn, const AttachmentKey& key, std::int64_t now);

Result<bool> has_attachment(db::Connection& conn, const AttachmentKey& key);
Result<records::BlobUsage> attachment_stats(db::Connection& conn);

// The reply of offline_attachment_get.
std::string encode_stored_attachment(const AttachmentRow& row, const std::optional<std::string>& data_b64);

}  // namespace velto::offline
