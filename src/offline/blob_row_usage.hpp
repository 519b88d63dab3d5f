// Usage figures of a table whose rows each name a blob (stored attachments,
// stored files). Callers hold the bodies connection's lock.
#pragma once

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "records/offline.hpp"

namespace velto::offline {

// `totals_sql` answers one row of COUNT(*) and the summed size; `unique_sql`
// counts the distinct blobs. A totals row that cannot be read fails with
// "unexpected result of the <what> statistics"; the distinct count is left at
// zero when it cannot be read.
Result<records::BlobUsage> blob_row_usage(db::Connection& conn, const char* totals_sql, const char* unique_sql,
                                          const char* what);

}  // namespace velto::offline
