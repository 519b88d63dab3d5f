// Shrinking and measuring the store of bodies: least-recently-read eviction,
// wipes, and statistics. Callers hold the bodies connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline {

// At most this many bodies go per eviction call.
inline constexpr int kEvictBatch = 500;

// Deletes the least recently stored or read bodies, with their index rows,
// until at least `bytes_to_free` uncompressed bytes are freed or the batch
// runs out; gives the bytes freed.
Result<std::int64_t> evict_lru(db::Connection& conn, std::int64_t bytes_to_free);

// Deletes every body row and every index row; gives the body rows deleted.
Result<std::int64_t> wipe_all(db::Connection& conn);

// Deletes the body rows and index rows of one folder of one account.
Result<std::int64_t> wipe_folder(db::Connection& conn, std::string_view account_id, std::string_view folder);

struct BodyStats {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};
Result<BodyStats> body_stats(db::Connection& conn);
std::string encode_body_stats(const BodyStats& stats);

struct BodyFolderStats {
  std::string account_id;
  std::string folder;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::int64_t attachment_count = 0;
  std::optional<std::int64_t> oldest_ms;
  std::optional<std::int64_t> newest_ms;
};
Result<std::vector<BodyFolderStats>> body_stats_by_folder(db::Connection& conn);
std::string encode_body_folder_stats(const std::vector<BodyFolderStats>& stats);

}  // namespace velto::offline
