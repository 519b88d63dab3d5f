// The attachment text index "attachment_text_fts": its rows found by
// attachment key through the side table "attachment_text_fts_keys" (a
// full-text table cannot look rows up by its unindexed columns, so without it
// every lookup would read the whole index), the progress counts, and the two
// searches. Callers hold the bodies connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "offline/attachments_store.hpp"

namespace velto::offline {

// Creates the key table when it is missing and fills it from the index rows
// already present. Cheap when the table exists; the functions below call it.
Result<void> ensure_attachment_text_keys(db::Connection& conn);

// Deletes the index rows of one attachment. A mapping whose rowid now holds
// another attachment's row is dropped without touching that row.
Result<void> attachment_text_delete_key(db::Connection& conn, const AttachmentKey& key);

// Inserts one index row and records its rowid under the key.
Result<void> attachment_text_insert(db::Connection& conn, const AttachmentKey& key, std::string_view filename,
                                    std::string_view text);

// offline_attachment_text_progress: each count as count_attachments_where
// gives it (a failing count is 0); the total is their sum.
struct AttachmentTextProgress {
  std::uint32_t pending = 0;
  std::uint32_t ok = 0;
  std::uint32_t empty = 0;
  std::uint32_t error = 0;
  std::uint32_t encrypted = 0;
  std::uint32_t skipped_size = 0;
  std::uint32_t skipped_unsupported = 0;
  std::uint64_t total_with_blob = 0;
};
AttachmentTextProgress attachment_text_progress(db::Connection& conn);
std::string encode_attachment_text_progress(const AttachmentTextProgress& p);

struct AttachmentTextSearch {
  std::string query;  // the full-text engine's own query syntax, passed unchanged
  std::uint64_t limit = 200;
  // The full search only: the message headers, and the two filters (empty:
  // no filter).
  bool full = false;
  std::vector<std::string> folders;
  std::vector<std::string> extensions;
};

struct AttachmentTextHit {
  std::string account_id;
  std::string folder;
  std::string uid;
  std::string part_id;
  std::string filename;
  std::string snippet;
  std::optional<std::string> headers_json;  // the full search only
};

// The extension filter's entries: trimmed, leading dots removed, ASCII
// lower-cased, empty ones dropped.
std::vector<std::string> clean_extensions(const std::vector<std::string>& extensions);

// Best match first. A query the full-text engine rejects ends the reading
// with the hits read so far (normally none); any other failure is an error.
// Rows whose columns are not texts (a NULL file name) are left out.
Result<std::vector<AttachmentTextHit>> search_attachment_text(db::Connection& conn, const AttachmentTextSearch& req);
std::string encode_attachment_text_hits(const std::vector<AttachmentTextHit>& hits, bool full);

}  // namespace velto::offline
