// The attachment text batch: takes the newest pending attachments of the
// current user's store, extracts each one's text from its blob and records the
// outcome on its row, keeping the attachment text index in step. Also the
// reset that puts rows skipped as unsupported back in the queue once an
// extractor accepts them. Everything here blocks; the bodies lock is taken
// only around statements, never across a blob read or an extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attachment_text/extractor.hpp"
#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "offline/attachments_store.hpp"

namespace velto::offline {
class OfflineStore;
class SharedConnection;
}

namespace velto::attachment_text {

// At most this many attachments per call.
inline constexpr std::uint32_t max_batch_rows = 100;

struct BatchCounts {
  std::uint32_t processed = 0;
  std::uint32_t ok = 0;
  std::uint32_t empty = 0;
  std::uint32_t error = 0;
  std::uint32_t encrypted = 0;
  std::uint32_t skipped_size = 0;
  std::uint32_t skipped_unsupported = 0;
  std::uint32_t pending = 0;  // rows still without a status after the call
};

// {"processed":…,"ok":…,"empty":…,"error":…,"encrypted":…,"skipped_size":…,
//  "skipped_unsupported":…,"pending":…}
std::string encode_batch_counts(const BatchCounts& counts);

// One pending attachment as the batch selected it.
struct PendingAttachment {
  offline::AttachmentKey key;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::string blob_sha256;
};

// The newest `limit` pending rows (fetched_at descending); rows whose columns
// are not texts are skipped. Fails with the database's text.
Result<std::vector<PendingAttachment>> select_pending(db::Connection& conn, std::uint32_t limit);

// Extracts one row's text and records it; adds to `counts`. A blob that
// cannot be read marks the row "error". A failure of the row's transaction
// fails with the database's text (that row stays pending). The outcome is
// recorded only while the row still names the blob that was read: a row
// deleted or stored again with other bytes meanwhile is left as it now is.
Result<void> process_pending(offline::OfflineStore& store, const offline::SharedConnection& conn,
                             const PendingAttachment& row, BatchCounts& counts);

// offline_attachment_text_process_batch: `limit` clamped to 1..100.
Result<BatchCounts> process_attachment_text_batch(offline::OfflineStore& store, std::uint32_t limit);

// offline_attachment_text_reset_unsupported: every "skipped-unsupported" row
// that an extractor now accepts (by MIME type and file name) becomes pending
// again; gives how many were found. The caller holds the bodies lock.
Result<std::uint32_t> reset_unsupported(db::Connection& conn);

}  // namespace velto::attachment_text
