// The schema of "bodies.db". Every statement of the batch is idempotent, so it
// runs unchanged at every open of a new or existing file.
#include "offline/bodies_schema.hpp"

#include <string>

namespace velto::offline {
namespace {

// Both full-text tables keep their own copy of the text (no external content
// table) and fold diacritics, so "cafe" finds "café" and the other way round.
constexpr std::string_view kBodiesSetup = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA temp_store = MEMORY;
CREATE TABLE IF NOT EXISTS bodies (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid TEXT NOT NULL,
  html_gz BLOB,
  text_gz BLOB,
  html_bytes INTEGER DEFAULT 0,
  text_bytes INTEGER DEFAULT 0,
  cid_json TEXT,
  fetched_at INTEGER NOT NULL,
  last_read_at INTEGER,
  headers_json TEXT,
  PRIMARY KEY (account_id, folder, uid)
);
CREATE INDEX IF NOT EXISTS bodies_lru ON bodies(last_read_at)
  WHERE html_gz IS NOT NULL OR text_gz IS NOT NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS bodies_fts USING fts5(
  account_id UNINDEXED,
  folder UNINDEXED,
  uid UNINDEXED,
  body_text,
  attachment_names,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS mail_attachments (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid TEXT NOT NULL,
  part_id TEXT NOT NULL,
  filename TEXT,
  mime TEXT,
  size INTEGER,
  blob_sha256 TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  last_read_at INTEGER,
  PRIMARY KEY (account_id, folder, uid, part_id)
);
CREATE INDEX IF NOT EXISTS mail_attachments_lru ON mail_attachments(last_read_at);
CREATE INDEX IF NOT EXISTS mail_attachments_blob ON mail_attachments(blob_sha256);
CREATE VIRTUAL TABLE IF NOT EXISTS attachment_text_fts USING fts5(
  account_id UNINDEXED,
  folder UNINDEXED,
  uid UNINDEXED,
  part_id UNINDEXED,
  filename UNINDEXED,
  text,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS file_blobs (
  path TEXT PRIMARY KEY,
  blob_sha256 TEXT NOT NULL,
  size INTEGER,
  mtime INTEGER,
  fetched_at INTEGER NOT NULL,
  last_read_at INTEGER
);
CREATE INDEX IF NOT EXISTS file_blobs_lru ON file_blobs(last_read_at);
CREATE TABLE IF NOT EXISTS module_items (
  module TEXT NOT NULL,
  account_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  raw TEXT NOT NULL,
  parsed_json TEXT,
  server_mtime INTEGER,
  local_mtime INTEGER,
  dirty INTEGER DEFAULT 0,
  PRIMARY KEY (module, account_id, item_id)
);
CREATE INDEX IF NOT EXISTS module_items_dirty ON module_items(dirty) WHERE dirty = 1;
CREATE TABLE IF NOT EXISTS folder_backfill (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  sync_id TEXT NOT NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY (account_id, folder)
);
)sql";

// The text columns came later; they are added by ALTER so that old and new
// files end with the same columns in the same order. On an up-to-date file
// the three ALTERs fail because the column exists, which is the normal case.
constexpr std::string_view kBodiesMigrations[] = {
    "ALTER TABLE mail_attachments ADD COLUMN text_status TEXT",
    "ALTER TABLE mail_attachments ADD COLUMN text_extractor TEXT",
    "ALTER TABLE mail_attachments ADD COLUMN text_extracted_at INTEGER",
    "CREATE INDEX IF NOT EXISTS mail_attachments_text_status ON mail_attachments(text_status)",
};

}  // namespace

Result<void> setup_bodies_schema(db::Connection& conn) {
  if (auto r = conn.exec(kBodiesSetup); !r) return r;
  for (std::string_view sql : kBodiesMigrations) (void)conn.exec(sql);
  // The bodies' index is merged by the store after each group of puts, with
  // a budget of its own (fts_merge_after_puts), not by the index at every
  // commit. The setting lives in the file; it is written once, and a file
  // that cannot be written keeps the index's own merging, which is correct
  // too, only less even.
  auto automerge = conn.query_int64("SELECT v FROM bodies_fts_config WHERE k = 'automerge'");
  if (!automerge || !*automerge || **automerge != 0) {
    (void)conn.exec("INSERT INTO bodies_fts(bodies_fts, rank) VALUES('automerge', 0)");
  }
  return {};
}

std::uint32_t count_attachments_where(db::Connection& conn, std::string_view condition) {
  std::string sql = "SELECT COUNT(*) FROM mail_attachments WHERE blob_sha256 IS NOT NULL AND ";
  sql.append(condition);
  auto n = conn.query_int64(sql);
  if (!n || !*n || **n < 0) return 0;
  return static_cast<std::uint32_t>(**n);
}

}  // namespace velto::offline
