// Stored message bodies in "bodies": write (gzip, upsert, index row), read,
// test and delete, by the offline message key. Callers hold the bodies
// connection's lock around every function that takes a connection.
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

struct MessageKey {
  std::string account_id;
  std::string folder;
  std::string uid;
};

// What the front-end hands over for one message; absent means none.
struct BodyInput {
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<std::string> cid_json;
  std::optional<std::string> headers_json;
};

// The compressed columns, made before the lock is taken.
struct CompressedBody {
  std::optional<std::string> html_gz;
  std::optional<std::string> text_gz;
  std::int64_t html_bytes = 0;
  std::int64_t text_bytes = 0;
};

Result<CompressedBody> compress_body(const BodyInput& body);

// A write without HTML or text whose headers hold the quoted word
// "tombstone": the message left the server; its index row is kept.
bool is_tombstone(const BodyInput& body);

// A put with all its CPU work done (compression, index texts), so that only
// the SQL is left for the time the connection is locked.
struct PreparedBody {
  MessageKey key;
  CompressedBody gz;
  std::optional<std::string> cid_json;
  std::optional<std::string> headers_json;
  bool tombstone = false;  // the index row stays as it is
  std::string body_text;   // the index texts (empty for a tombstone)
  std::string attachment_names;
};

// Compresses the bodies and derives the index texts; the compressor's error
// text when compression fails.
Result<PreparedBody> prepare_body(MessageKey key, BodyInput body);

// Upserts the row (both time stamps = now), then refreshes the index row
// unless the write is a tombstone. Takes no savepoint (see
// fts_upsert_unguarded): it runs inside a transaction that is rolled back as
// a whole when it fails, so the row and its index row change together or not
// at all (a group commit).
Result<void> write_prepared_body(db::Connection& conn, const PreparedBody& body, std::int64_t now);

// prepare_body and write_prepared_body in one, atomic on its own (the CPU
// work then runs while the caller holds the lock).
Result<void> put_body(db::Connection& conn, const MessageKey& key, const BodyInput& body,
                      const CompressedBody& gz, std::int64_t now);

// One row as offline_body_get replies it.
struct StoredBody {
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<std::string> cid_json;
  std::int64_t fetched_at = 0;
  std::int64_t html_bytes = 0;
  std::int64_t text_bytes = 0;
  std::optional<std::string> headers_json;
};

// The row of the key (with or without a body), or nothing. A found row gets
// last_read_at = now (a failure of that update is ignored). A query that
// cannot run (busy, I/O) or a blob that does not decompress is an error; a
// row whose columns have unexpected types reads as no row.
Result<std::optional<StoredBody>> get_body(db::Connection& conn, const MessageKey& key, std::int64_t now);
std::string encode_stored_body(const StoredBody& body);

struct BodyBatchItem {
  std::string uid;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<std::string> headers_json;
};

// The stored bodies of the uids of one folder, 500 uids per statement, rows
// of each chunk in the database's order. last_read_at is not changed.
inline constexpr std::size_t kBodyChunk = 500;
Result<std::vector<BodyBatchItem>> get_bodies(db::Connection& conn, std::string_view account_id,
                                              std::string_view folder, std::span<const std::string> uids);
std::string encode_body_batch(const std::vector<BodyBatchItem>& items);

// True when the key's row holds a body.
Result<bool> has_body(db::Connection& conn, const MessageKey& key);

// Deletes the index row (failure ignored) and the body row; true when a body
// row was deleted.
Result<bool> delete_body(db::Connection& conn, const MessageKey& key);

// The same for many uids in one transaction; the number of body rows deleted.
Result<std::int64_t> delete_bodies(db::Connection& conn, std::string_view account_id, std::string_view folder,
                                   std::span<const std::string> uids);

// Decompressed column bytes as text: "" when they are not valid UTF-8.
Result<std::string> decode_body_column(std::string_view gz);

}  // namespace velto::offline
