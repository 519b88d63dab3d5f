// Stored files of the groupware file browser: rows of "file_blobs" mapping a
// path to the blob of its bytes. The blob is written or read by the caller
// outside the lock. Callers hold the bodies connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "records/offline.hpp"

namespace velto::offline {

struct FileRow {
  std::int64_t size = 0;
  std::optional<std::int64_t> mtime;
  std::string blob_sha256;
};

// Inserts or replaces (an absent mtime clears a stored one).
Result<void> put_file(db::Connection& conn, std::string_view path, const FileRow& row, std::int64_t now);
// The row, or nothing; a query that cannot run is an error, a row with
// unexpected column types reads as absent.
Result<std::optional<FileRow>> get_file_row(db::Connection& conn, std::string_view path);
// Sets last_read_at; failures are ignored.
void touch_file(db::Connection& conn, std::string_view path, std::int64_t now);
Result<bool> has_file(db::Connection& conn, std::string_view path);
Result<records::BlobUsage> file_stats(db::Connection& conn);

std::string encode_stored_file(std::string_view path, const FileRow& row, const std::optional<std::string>& data_b64);

}  // namespace velto::offline
