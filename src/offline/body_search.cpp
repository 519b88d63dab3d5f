// Body search: FTS5 does the matching, ranking and snippets; this file builds
// the statement from the optional filters (every value bound), and picks the
// header fields a hit shows out of the stored headers JSON.
#include "offline/body_search.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "offline/body_fts.hpp"
#include "offline/body_gzip.hpp"
#include "offline/body_index_text.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace {

using nlohmann::json;

// Runs full-text queries over the stored bodies, turns the hits into JSON and fills an empty index
// from the bodies table. A search builds its SQL with numbered parameters, binds them in the same
// order, and passes each row's stored headers JSON through a step that picks out the display
// fields. Counting shares the filter helpers, so it applies the same account and folder
// conditions. Backfilling unpacks each body, reduces it to index text and inserts it within one
// transaction. The functions keep no state between calls; they work on the connection they are
// given.
std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The filters in a fixed order; the numbers of their parameters follow the
// query's ?1 in that order.
std::string filter_sql(const BodySearchRequest& r, const char* prefix, int& next_param) {
  // Must test the same fields in the same order as bind_filters. With both filters set they take
  // ?2 and ?3 and leave next_param at 4; with only a folder, the folder takes ?2 and next_param
  // ends at 3.
  std::string sql;
  if (r.account_id) sql += fmt::format(" AND {}account_id = ?{}", prefix, next_param++);
  if (r.folder) sql += fmt::format(" AND {}folder = ?{}", prefix, next_param++);
  return sql;
}

void bind_filters(db::Statement& st, const BodySearchRequest& r) {
  int n = 2;
  if (r.account_id) st.bind(n++, *r.account_id);
  if (r.folder) st.bind(n++, *r.folder);
}

std::optional<std::string> decode_or_absent(const std::optional<std::string>& gz) {
  if (!gz) return std::nullopt;
  auto bytes = gunzip_bytes(*gz);
  // A body that does not unpack, or is not UTF-8, counts as absent instead of failing the caller,
  // so a damaged text part still lets the HTML part be indexed.
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The result points into `s`, which must outlive it. An empty string stays present and does not
// turn into nullopt.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// The search and count functions do not call this themselves; they hand the query to MATCH as it
// is.
bool search_query_is_blank(std::string_view query) { return trim_unicode_space(query).empty(); }

// Picks out single fields where the JSON has the expected shape and otherwise hands over the raw
// text in headers_json. Attachments are taken first, so a hit whose "headers" member is missing or
// not an object can carry both attachments_json and headers_json.
void fill_hit_headers(BodySearchHit& hit, const std::optional<std::string>& headers_json) {
  if (!headers_json) return;
  const json value = json::parse(*headers_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    hit.headers_json = *headers_json;
    return;
  }
  if (auto it = value.find("attachments"); it != value.end()) {
    // The replace handler makes dump substitute ill-formed UTF-8 instead of throwing.
    hit.attachments_json = it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto headers = value.find("headers");
  if (headers == value.end() || !headers->is_object()) {
    hit.headers_json = *headers_json;
    return;
  }
  // Names are matched with exact case, and a value that is not a string leaves its field absent.
  hit.subject = string_member(*headers, "Subject");
  hit.from_h = string_member(*headers, "From");
  hit.to_h = string_member(*headers, "To");
  hit.cc_h = string_member(*headers, "Cc");
  hit.date_h = string_member(*headers, "Date");
}

Result<std::vector<BodySearchHit>> search_bodies(db::Connection& conn, const BodySearchRequest& request) {
  // The LEFT JOIN keeps an index row whose body row is gone; such a hit has a snippet but no
  // header fields. The 3 passed to snippet is a column index counted from 0, and 20 is the most
  // tokens it may return.
  std::string sql =
      "SELECT f.account_id, f.folder, f.uid, snippet(bodies_fts, 3, '\u2039', '\u203A', '\u2026', 20), "
      "b.headers_json FROM bodies_fts f LEFT JOIN bodies b ON b.account_id = f.account_id AND "
      "b.folder = f.folder AND b.uid = f.uid WHERE bodies_fts MATCH ?1";
  int next = 2;
  sql += filter_sql(request, "f.", next);
  // FTS5 gives better matches a lower rank, so ascending order puts the best first. By date, hits
  // without a body row have a NULL fetched_at, which SQLite sorts last in descending order; rowid
  // settles ties.
  sql += request.by_date ? " ORDER BY b.fetched_at DESC, f.rowid DESC" : " ORDER BY rank";
  // filter_sql has moved `next` past the filters, so the limit takes the first free number: ?2
  // without filters, ?4 with both.
  sql += fmt::format(" LIMIT ?{}", next);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, request.query);
  bind_filters(*st, request);
  st->bind(next, request.limit);

  std::vector<BodySearchHit> hits;
  for (;;) {
    auto row = st->step();
    // A query that breaks FTS5 syntax typically surfaces here, when the statement first runs, and
    // not in prepare.
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    BodySearchHit hit;
    for (int col = 0; col < 4; ++col) {
      if (st->column_type(col) != SQLITE_TEXT) return fail("unexpected column type in bodies_fts");
    }
    hit.account_id = st->column_text(0);
    hit.folder = st->column_text(1);
    hit.uid = st->column_text(2);
    hit.snippet = st->column_text(3);
    std::optional<std::string> headers;
    // Headers that are NULL or not text leave the hit without header fields, while a wrong type in
    // the first four columns ends the search.
    if (st->column_type(4) == SQLITE_TEXT) headers = st->column_text(4);
    fill_hit_headers(hit, headers);
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<std::int64_t> count_body_hits(db::Connection& conn, const BodySearchRequest& request) {
  // Neither the limit nor by_date plays a part, so the total can exceed the number of hits
  // search_bodies returns. There is no join and no alias here, hence the empty prefix.
  std::string sql = "SELECT COUNT(*) FROM bodies_fts WHERE bodies_fts MATCH ?1";
  int next = 2;
  sql += filter_sql(request, "", next);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, request.query);
  bind_filters(*st, request);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no row from COUNT(*)");
  return st->column_int64(0);
}

// The hits keep their order, and an empty vector gives an empty array. The keys mix snake_case
// with camelCase, so they cannot be derived from the field names.
std::string encode_search_hits(const std::vector<BodySearchHit>& hits) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_array();
  for (const BodySearchHit& h : hits) {
    w.begin_object();
    w.member_string("account_id", h.account_id);
    w.member_string("folder", h.folder);
    w.member_string("uid", h.uid);
    w.member_string("snippet", h.snippet);
    w.member_optional_string("subject", h.subject);
    w.member_optional_string("fromH", h.from_h);
    w.member_optional_string("toH", h.to_h);
    w.member_optional_string("ccH", h.cc_h);
    w.member_optional_string("dateH", h.date_h);
    w.member_optional_string("attachmentsJson", h.attachments_json);
    w.member_optional_string("headersJson", h.headers_json);
    w.end_object();
  }
  w.end_array();
  return out;
}

Result<std::int64_t> backfill_body_index(db::Connection& conn) {
  // One existing index row is enough to skip the whole backfill. That is why the inserts below
  // share one transaction: if part of them were committed, the next call would return 0 and the
  // remaining bodies would stay unindexed.
  if (auto n = conn.query_int64("SELECT COUNT(*) FROM bodies_fts"); n && *n && **n > 0) return 0;
  if (auto r = ensure_fts_keys(conn); !r) return std::unexpected(r.error());
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::deferred);
  if (!tx) return std::unexpected(tx.error());
  auto st = conn.prepare(
      "SELECT account_id, folder, uid, html_gz, text_gz, headers_json FROM bodies "
      "WHERE (html_gz IS NOT NULL OR text_gz IS NOT NULL)");
  if (!st) return std::unexpected(st.error());
  std::int64_t count = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    for (int col = 0; col < 3; ++col) {
      if (st->column_type(col) != SQLITE_TEXT) return fail("unexpected column type in bodies");
    }
    const std::string account_id = st->column_text(0);
    const std::string folder = st->column_text(1);
    const std::string uid = st->column_text(2);
    std::optional<std::string> html_gz;
    std::optional<std::string> text_gz;
    std::optional<std::string> headers;
    if (!st->is_null(3)) html_gz = st->column_blob(3);
    if (!st->is_null(4)) text_gz = st->column_blob(4);
    if (st->column_type(5) == SQLITE_TEXT) headers = st->column_text(5);
    const auto html = decode_or_absent(html_gz);
    const auto text = decode_or_absent(text_gz);
    const std::string body_text = body_index_text(view(html), view(text));
    const std::string names = attachment_names_from_headers(view(headers));
    // Messages without any words or attachment names get no row and are left out of the returned
    // count.
    if (body_text.empty() && names.empty()) continue;
    if (auto r = fts_insert(conn, account_id, folder, uid, body_text, names); !r) return std::unexpected(r.error());
    ++count;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return count;
}

}  // namespace velto::offline
