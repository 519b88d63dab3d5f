// Stored message bodies. A put writes its row and index row together; the
// batch delete is one transaction; the index row of a key is found through
// the key table (body_fts), never by scanning the index.
#include "offline/bodies_store.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "offline/body_fts.hpp"
#include "offline/column_reads.hpp"
#include "offline/body_gzip.hpp"
#include "offline/body_index_text.hpp"
#include "offline/savepoint.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace {

// Turns a message's HTML and text into a gzip-compressed row of bodies plus a full-text index row,
// and reads, tests and deletes such rows by account, folder and uid. For a group write,
// prepare_body does the compression and the index texts first, and write_prepared_body then runs
// the SQL inside the caller's transaction. put_body serves a single write: it takes columns
// already compressed, derives the index texts itself and wraps the SQL in its own savepoint. Reads
// pass the compressed columns back through decode_body_column. Statements come from the
// connection's cache where their text is fixed, so one that has returned a row is reset before it
// is left.
constexpr const char* kPutSql =
    "INSERT INTO bodies (account_id, folder, uid, html_gz, text_gz, html_bytes, text_bytes, cid_json, "
    "fetched_at, last_read_at, headers_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10) "
    "ON CONFLICT(account_id, folder, uid) DO UPDATE SET html_gz = excluded.html_gz, text_gz = excluded.text_gz, "
    "html_bytes = excluded.html_bytes, text_bytes = excluded.text_bytes, cid_json = excluded.cid_json, "
    "fetched_at = excluded.fetched_at, last_read_at = excluded.last_read_at, headers_json = excluded.headers_json";

// The same row for a key that has none yet. A plain insert of one row needs
// no statement savepoint, unlike the upsert (see write_prepared_body).
constexpr const char* kInsertSql =
    "INSERT INTO bodies (account_id, folder, uid, html_gz, text_gz, html_bytes, text_bytes, cid_json, "
    "fetched_at, last_read_at, headers_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10)";

// Finds a row of the key whether or not it holds a body, so a tombstone row counts too. That is
// what the choice between insert and upsert needs; kHasSql asks the narrower question.
constexpr const char* kExistsSql = "SELECT 1 FROM bodies WHERE account_id = ?1 AND folder = ?2 AND uid = ?3";

// get_body reads these columns by position, 0 to 6, so a change of order here must be made there
// as well.
constexpr const char* kGetSql =
    "SELECT html_gz, text_gz, cid_json, fetched_at, html_bytes, text_bytes, headers_json FROM bodies "
    "WHERE account_id = ?1 AND folder = ?2 AND uid = ?3";

// Moves the row to the back of the eviction queue, which is ordered by last_read_at.
constexpr const char* kTouchSql =
    "UPDATE bodies SET last_read_at = ?4 WHERE account_id = ?1 AND folder = ?2 AND uid = ?3";

// Requires at least one compressed column, so a tombstone row gives no result although its key
// exists.
constexpr const char* kHasSql =
    "SELECT 1 FROM bodies WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND "
    "(html_gz IS NOT NULL OR text_gz IS NOT NULL)";

constexpr const char* kDeleteSql = "DELETE FROM bodies WHERE account_id = ?1 AND folder = ?2 AND uid = ?3";

using column::read_int;
using column::read_opt_blob;
using column::read_opt_text;

// Keeps an absent column apart from an empty body: NULL stays nullopt, while a stored empty text
// comes back as "".
Result<std::optional<std::string>> decode_opt(const std::optional<std::string>& gz) {
  if (!gz) return std::optional<std::string>{};
  auto text = decode_body_column(*gz);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Borrows the string without copying it; the view is valid only while the optional it came from
// lives unchanged.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// What the write does with the index: a tombstone leaves it alone, anything
// else gets the index texts of its parts and headers.
void derive_index_texts(const BodyInput& body, PreparedBody& out) {
  out.tombstone = is_tombstone(body);
  if (!out.tombstone) {
    out.body_text = body_index_text(view(body.html), view(body.text));
    out.attachment_names = attachment_names_from_headers(view(body.headers_json));
  }
}

}  // namespace

Result<std::string> decode_body_column(std::string_view gz) {
  auto bytes = gunzip_bytes(gz);
  if (!bytes) return std::unexpected(bytes.error());
  // Invalid UTF-8 gives an empty text and not an error, so one badly encoded body doesn't fail a
  // whole get_bodies call. Only a failed decompression is passed on as an error.
  if (!utf8::is_valid(*bytes)) return std::string();
  return std::move(*bytes);
}

Result<CompressedBody> compress_body(const BodyInput& body) {
  CompressedBody out;
  if (body.html) {
    auto gz = gzip_bytes(*body.html);
    if (!gz) return std::unexpected(gz.error());
    out.html_gz = std::move(*gz);
    // The size before compression is kept, because eviction and statistics count uncompressed
    // bytes. An absent part leaves 0, while a part that is present but empty also has size 0 yet
    // still sets html_gz, so it counts as a stored body.
    out.html_bytes = static_cast<std::int64_t>(body.html->size());
  }
  if (body.text) {
    auto gz = gzip_bytes(*body.text);
    if (!gz) return std::unexpected(gz.error());
    out.text_gz = std::move(*gz);
    out.text_bytes = static_cast<std::int64_t>(body.text->size());
  }
  return out;
}

bool is_tombstone(const BodyInput& body) {
  // This is a search in the raw text, not a JSON parse: {"tombstone":true} matches, while the word
  // without its own quotes, as in "the tombstone", does not. An HTML or text part that is present,
  // even an empty one, rules a tombstone out.
  return !body.html && !body.text && body.headers_json &&
         body.headers_json->find("\"tombstone\"") != std::string::npos;
}

Result<PreparedBody> prepare_body(MessageKey key, BodyInput body) {
  auto gz = compress_body(body);
  if (!gz) return std::unexpected(gz.error());
  PreparedBody out;
  // Must come before the moves below, since it reads headers_json both for the tombstone test and
  // for the attachment names.
  derive_index_texts(body, out);
  out.key = std::move(key);
  out.gz = std::move(*gz);
  out.cid_json = std::move(body.cid_json);
  out.headers_json = std::move(body.headers_json);
  return out;
}

Result<void> write_prepared_body(db::Connection& conn, const PreparedBody& body, std::int64_t now) {
  const MessageKey& key = body.key;
  // An upsert runs in a statement savepoint, and a savepoint makes the
  // full-text table write the rows it holds for the transaction out as a
  // segment of their own: in a group, every put would then leave a small
  // segment behind and the index would do the merge work of puts committed
  // one by one. So a new key (the common case) gets a plain insert; the
  // caller's transaction holds the write lock, so the lookup stays true.
  bool exists = false;
  {
    auto probe = conn.cached(kExistsSql);
    if (!probe) return std::unexpected(probe.error());
    (*probe)->bind(1, key.account_id).bind(2, key.folder).bind(3, key.uid);
    auto row = (*probe)->step();
    if (!row) return std::unexpected(row.error());
    exists = *row;
    (*probe)->reset();
  }
  // Both statements number their ten parameters alike, so the binds below serve either one.
  auto st = conn.cached(exists ? kPutSql : kInsertSql);
  if (!st) return std::unexpected(st.error());
  db::Statement& put = **st;
  const CompressedBody& gz = body.gz;
  put.bind(1, key.account_id).bind(2, key.folder).bind(3, key.uid);
  // The NULL has to be bound explicitly: SQLite keeps a statement's bound values across resets, so
  // a reused statement could otherwise carry an earlier message's blob. On the upsert path the
  // NULL also replaces the old blob, so a tombstone written over a stored body clears both blobs
  // and sets both sizes to 0.
  if (gz.html_gz) {
    put.bind_blob(4, *gz.html_gz);
  } else {
    put.bind_null(4);
  }
  if (gz.text_gz) {
    put.bind_blob(5, *gz.text_gz);
  } else {
    put.bind_null(5);
  }
  // Parameter 9 fills both fetched_at and last_read_at, so a body just written counts as just read
  // and goes to the back of the eviction order.
  put.bind(6, gz.html_bytes).bind(7, gz.text_bytes).bind(8, body.cid_json).bind(9, now).bind(10, body.headers_json);
  if (auto r = put.run(); !r) return r;

  // A tombstone marks a message gone from the server; its old index row stays
  // so that it can still be found.
  if (body.tombstone) return {};
  // Old index rows of the key are removed first, and no new one is added when both texts are
  // empty. An error here is returned, not ignored as in the deletes, so that the caller can roll
  // back the body row too.
  return fts_upsert_unguarded(conn, key.account_id, key.folder, key.uid, body.body_text, body.attachment_names);
}

// gz must be the result of compress_body for this same body: the row is stored from gz, but the
// index texts come from body, and nothing here compares the two.
Result<void> put_body(db::Connection& conn, const MessageKey& key, const BodyInput& body,
                      const CompressedBody& gz, std::int64_t now) {
  PreparedBody prepared;
  prepared.key = key;
  prepared.gz = gz;
  prepared.cid_json = body.cid_json;
  prepared.headers_json = body.headers_json;
  derive_index_texts(body, prepared);
  // The row and its index row commit together: a body stored without its
  // index row would be missing from searches for good.
  auto sp = Savepoint::begin(conn, "body_put");
  if (!sp) return std::unexpected(sp.error());
  if (auto r = write_prepared_body(conn, prepared, now); !r) return r;
  // Reached only when both the row and its index row were written.
  return sp->release();
}

Result<std::optional<StoredBody>> get_body(db::Connection& conn, const MessageKey& key, std::int64_t now) {
  auto st = conn.cached(kGetSql);
  if (!st) return std::unexpected(st.error());
  db::Statement& get = **st;
  get.bind(1, key.account_id).bind(2, key.folder).bind(3, key.uid);
  auto row = get.step();
  // A query that cannot run is not the same as a message that is not stored.
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredBody>{};
  StoredBody b;
  std::optional<std::string> html_gz;
  std::optional<std::string> text_gz;
  const bool readable = read_opt_blob(get, 0, html_gz) && read_opt_blob(get, 1, text_gz) &&
                        read_opt_text(get, 2, b.cid_json) && read_int(get, 3, b.fetched_at) &&
                        read_int(get, 4, b.html_bytes) && read_int(get, 5, b.text_bytes) &&
                        read_opt_text(get, 6, b.headers_json);
  // The columns have been copied into strings by now. Ending the read here keeps the cached SELECT
  // from staying open during the update below.
  get.reset();
  if (!readable) return std::optional<StoredBody>{};

  if (auto touch = conn.cached(kTouchSql)) {
    (*touch)->bind(1, key.account_id).bind(2, key.folder).bind(3, key.uid).bind(4, now);
    (void)(*touch)->run();
  }

  auto html = decode_opt(html_gz);
  if (!html) return std::unexpected(html.error());
  auto text = decode_opt(text_gz);
  if (!text) return std::unexpected(text.error());
  b.html = std::move(*html);
  b.text = std::move(*text);
  return std::optional<StoredBody>(std::move(b));
}

// The sizes are the stored ones, not measured from the decoded strings, so a body that was not
// valid UTF-8 appears as "" beside its original byte count.
std::string encode_stored_body(const StoredBody& b) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_optional_string("html", b.html);
  w.member_optional_string("text", b.text);
  w.member_optional_string("cid_json", b.cid_json);
  w.member_signed("fetched_at", b.fetched_at);
  w.member_signed("html_bytes", b.html_bytes);
  w.member_signed("text_bytes", b.text_bytes);
  w.member_optional_string("headers_json", b.headers_json);
  w.end_object();
  return out;
}

// Uids without a stored body, tombstones included, give no item, so results must be matched by uid
// and not by position. A uid repeated within one chunk gives one item; repeated in two chunks, it
// gives two. An empty list runs no query.
Result<std::vector<BodyBatchItem>> get_bodies(db::Connection& conn, std::string_view account_id,
                                              std::string_view folder, std::span<const std::string> uids) {
  std::vector<BodyBatchItem> items;
  items.reserve(uids.size());
  // For 1200 uids this runs three statements, with 500, 500 and 200 placeholders.
  for (std::size_t at = 0; at < uids.size(); at += kBodyChunk) {
    const std::size_t n = std::min(kBodyChunk, uids.size() - at);
    std::string sql =
        "SELECT uid, html_gz, text_gz, headers_json FROM bodies WHERE account_id = ? AND folder = ? AND uid IN (";
    for (std::size_t i = 0; i < n; ++i) sql.append(i == 0 ? "?" : ",?");
    sql.append(") AND (html_gz IS NOT NULL OR text_gz IS NOT NULL)");
    // Prepared anew for each chunk, because the number of placeholders, and so the SQL text,
    // depends on n.
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, account_id).bind(2, folder);
    // Parameters 1 and 2 are the account and folder, so the first uid of the chunk binds at 3.
    for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 3), uids[at + i]);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      BodyBatchItem item;
      std::optional<std::string> uid;
      std::optional<std::string> html_gz;
      std::optional<std::string> text_gz;
      if (!read_opt_text(*st, 0, uid) || !uid || !read_opt_blob(*st, 1, html_gz) ||
          !read_opt_blob(*st, 2, text_gz) || !read_opt_text(*st, 3, item.headers_json)) {
        // One row with an unexpected type fails the whole call, as does a blob that doesn't
        // decompress; get_body instead treats a mistyped row as not stored.
        return fail("unexpected column type in bodies");
      }
      item.uid = std::move(*uid);
      auto html = decode_opt(html_gz);
      if (!html) return std::unexpected(html.error());
      auto text = decode_opt(text_gz);
      if (!text) return std::unexpected(text.error());
      item.html = std::move(*html);
      item.text = std::move(*text);
      items.push_back(std::move(item));
    }
  }
  return items;
}

std::string encode_body_batch(const std::vector<BodyBatchItem>& items) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_array();
  for (const BodyBatchItem& item : items) {
    w.begin_object();
    w.member_string("uid", item.uid);
    w.member_optional_string("html", item.html);
    w.member_optional_string("text", item.text);
    w.member_optional_string("headers_json", item.headers_json);
    w.end_object();
  }
  w.end_array();
  return out;
}

// A missing row and a tombstone both give false; a query that fails is an error, so it can't be
// mistaken for a missing body.
Result<bool> has_body(db::Connection& conn, const MessageKey& key) {
  auto st = conn.cached(kHasSql);
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, key.account_id).bind(2, key.folder).bind(3, key.uid);
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  const bool found = *row;
  (*st)->reset();
  return found;
}

Result<bool> delete_body(db::Connection& conn, const MessageKey& key) {
  (void)fts_delete_key(conn, key.account_id, key.folder, key.uid);
  auto st = conn.cached(kDeleteSql);
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, key.account_id).bind(2, key.folder).bind(3, key.uid);
  if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
  // The index row is deleted before the body row because changes() reports the latest statement
  // only; the other way round it would count index work.
  return conn.changes() > 0;
}

Result<std::int64_t> delete_bodies(db::Connection& conn, std::string_view account_id, std::string_view folder,
                                   std::span<const std::string> uids) {
  // The savepoint that each index delete opens nests inside this transaction. Every error return
  // below leaves before the commit.
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::deferred);
  if (!tx) return std::unexpected(tx.error());
  auto st = conn.cached(kDeleteSql);
  if (!st) return std::unexpected(st.error());
  std::int64_t count = 0;
  for (const std::string& uid : uids) {
    (void)fts_delete_key(conn, account_id, folder, uid);
    db::Statement& del = **st;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before each round.
    del.reset();
    del.bind(1, account_id).bind(2, folder).bind(3, uid);
    if (auto r = del.run(); !r) return std::unexpected(r.error());
    // Adds 0 for a uid that has no row: three uids with one unknown give 2, and a repeated uid
    // counts once.
    count += conn.changes();
  }
  // Merges once for the whole batch, inside the transaction, sized by the uids asked for and not
  // by the rows found.
  if (!uids.empty()) fts_merge_after_deletes(conn, static_cast<std::int64_t>(uids.size()));
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return count;
}

}  // namespace velto::offline
