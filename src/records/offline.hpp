// Records of the offline store's replies: queued server operations and
// storage summaries of the tables that point into the blob store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto::records {

// One queued server operation; each field mirrors the outbox column of the
// same name. Times are Unix milliseconds.
struct OutboxRow {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string account_id;
  std::string kind;
  std::string target;
  std::string args_json;  // JSON text kept as one string, never expanded
  std::optional<std::int64_t> base_ts;
  std::string status;  // "pending", "inflight", "failed", "conflict" or "done"
  std::int64_t attempts = 0;
  std::optional<std::int64_t> next_attempt_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> done_ts;

  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

// A storage summary of a table whose rows point into the blob store.
struct BlobUsage {
  std::int64_t count = 0;
  std::int64_t bytes = 0;  // 0 when there are no rows
  std::int64_t unique_blobs = 0;

  friend bool operator==(const BlobUsage&, const BlobUsage&) = default;
};

}  // namespace velto::records
