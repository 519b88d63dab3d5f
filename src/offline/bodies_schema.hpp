// The format of "bodies.db": settings, tables, indexes, and the steps that
// bring a new or older file up to date each time it is opened.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline {

// Runs the idempotent set-up batch (stops at the first failing statement and
// gives the database layer's text), then the column migrations and the
// text-status index, whose failures are normal on an up-to-date file and are
// ignored.
Result<void> setup_bodies_schema(db::Connection& conn);

// "SELECT COUNT(*) FROM mail_attachments WHERE blob_sha256 IS NOT NULL AND "
// + `condition`. The condition is a fixed SQL text chosen by the caller,
// never outside input. Any database error counts as 0.
std::uint32_t count_attachments_where(db::Connection& conn, std::string_view condition);

}  // namespace velto::offline
