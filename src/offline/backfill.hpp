// Backfill bookkeeping: which uids of a folder still lack a body, the
// per-folder backfill stamp, and the stored messages whose attachments were
// never fetched. Callers hold the bodies connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline {

// The candidates whose body is not present (a tombstone counts as present),
// in the given order, duplicates kept. One statement for the whole list.
Result<std::vector<std::string>> missing_body_uids(db::Connection& conn, std::string_view account_id,
                                                   std::string_view folder, std::span<const std::string> candidates);

Result<std::optional<std::string>> backfill_stamp_get(db::Connection& conn, std::string_view account_id,
                                                      std::string_view folder);
Result<void> backfill_stamp_set(db::Connection& conn, std::string_view account_id, std::string_view folder,
                                std::string_view sync_id, std::int64_t now);

struct AttachmentBackfillCandidate {
  std::string account_id;
  std::string folder;
  std::string uid;
  std::string headers_json;
};

// Messages whose headers list attachments (compact non-empty array of
// objects) while none of their parts is stored; a negative limit lists all.
Result<std::vector<AttachmentBackfillCandidate>> find_attachment_backfill(db::Connection& conn, std::int64_t limit);
Result<std::int64_t> count_attachment_backfill(db::Connection& conn);
std::string encode_attachment_backfill(const std::vector<AttachmentBackfillCandidate>& rows);

}  // namespace velto::offline
