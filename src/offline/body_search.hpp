// Full-text search over the stored bodies ("bodies_fts" joined to "bodies"),
// its hit count, and the rebuild of an empty index from the stored bodies.
// Callers hold the bodies connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline {

struct BodySearchRequest {
  std::string query;  // handed to MATCH unchanged
  std::optional<std::string> account_id;
  std::optional<std::string> folder;
  std::int64_t limit = 500;
  bool by_date = false;  // newest stored first; otherwise relevance
};

struct BodySearchHit {
  std::string account_id;
  std::string folder;
  std::string uid;
  std::string snippet;
  std::optional<std::string> subject;
  std::optional<std::string> from_h;
  std::optional<std::string> to_h;
  std::optional<std::string> cc_h;
  std::optional<std::string> date_h;
  std::optional<std::string> attachments_json;
  std::optional<std::string> headers_json;
};

// True when the query holds nothing but Unicode White_Space: such a query is
// answered without touching the database.
bool search_query_is_blank(std::string_view query);

Result<std::vector<BodySearchHit>> search_bodies(db::Connection& conn, const BodySearchRequest& request);
Result<std::int64_t> count_body_hits(db::Connection& conn, const BodySearchRequest& request);
std::string encode_search_hits(const std::vector<BodySearchHit>& hits);

// Fills the header fields of a hit from the stored headers JSON text.
void fill_hit_headers(BodySearchHit& hit, const std::optional<std::string>& headers_json);

// When the index is empty (or cannot be counted), indexes every stored body
// in one transaction and gives the number of rows written; otherwise 0.
Result<std::int64_t> backfill_body_index(db::Connection& conn);

}  // namespace velto::offline
