// Usage figures shared by the stored attachments and the stored files.
#include "offline/blob_row_usage.hpp"

#include <sqlite3.h>

namespace velto::offline {

Result<records::BlobUsage> blob_row_usage(db::Connection& conn, const char* totals_sql, const char* unique_sql,
                                          const char* what) {
  records::BlobUsage usage;
  {
    // The inner scope ends this statement before the second query runs on the connection.
    auto st = conn.prepare(totals_sql);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // In SQLite, SUM over no rows is NULL, not an integer, so totals_sql has to turn that into 0
    // or an empty table fails here.
    if (!*row || st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_INTEGER) {
      return fail("unexpected result of the {} statistics", what);
    }
    usage.count = st->column_int64(0);
    usage.bytes = st->column_int64(1);
  }
  // Tests both layers, the query's success and the presence of a value, before reading the number.
  if (auto n = conn.query_int64(unique_sql); n && *n) usage.unique_blobs = **n;
  return usage;
}

}  // namespace velto::offline
