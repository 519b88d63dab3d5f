// Upkeep of a stored body's row in the full-text index "bodies_fts".
// A full-text table cannot look rows up by its unindexed key columns, so the
// side table "bodies_fts_keys" maps each message key to the rowids of its
// index rows; every lookup by key goes through it and stays fast however
// large the index grows. Callers hold the bodies connection's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline {

// Creates the key table when it is missing and fills it from the index rows
// already present (a file written before the table existed). Cheap when the
// table exists; every function below calls it first.
Result<void> ensure_fts_keys(db::Connection& conn);

// Deletes the index rows of one message. A mapping whose rowid now holds
// another message's row (rowids can be reused after deletions elsewhere) is
// dropped without touching that row.
Result<void> fts_delete_key(db::Connection& conn, std::string_view account_id, std::string_view folder,
                            std::string_view uid);

// Inserts one index row and records its rowid under the key.
Result<void> fts_insert(db::Connection& conn, std::string_view account_id, std::string_view folder,
                        std::string_view uid, std::string_view body_text, std::string_view attachment_names);

// Replaces the message's index rows by one row with these texts, or by none
// when both texts are empty. Takes no savepoint of its own: the caller's
// transaction is rolled back as a whole when this fails (a group commit). A
// savepoint makes the full-text table write its pending rows out as a
// segment of their own: taken for every put, it would turn a group back into
// one index segment per message.
Result<void> fts_upsert_unguarded(db::Connection& conn, std::string_view account_id, std::string_view folder,
                                  std::string_view uid, std::string_view body_text,
                                  std::string_view attachment_names);

// Merge work for the index after a group of `writes` puts, in the group's
// transaction. The store turns the index's own merging off (see
// setup_bodies_schema): that merging spends a budget in proportion to the
// index's depth at every commit, so a large merge, once due, ran at full
// budget through the next few thousand puts and slowed them down by a third.
// This spends about what the group's own segment will cost to merge over its
// life, so the same work is spread evenly; what a burst leaves unmerged is
// merged when no puts wait (fts_merge_when_idle), and a level that still
// piles up segments is merged whole by the index itself at its crisis
// threshold.
// Failures are ignored: the index stays correct, only less merged.
void fts_merge_after_puts(db::Connection& conn, std::size_t writes);

// One short step of the merging a burst of puts left behind, for when no
// puts wait (in a transaction of its own): the spread budget above leaves a
// large merge unfinished at the end of a burst, and every segment left costs
// each search a lookup. True while it found work, so may have more.
bool fts_merge_when_idle(db::Connection& conn);

// Merge work after `deletes` index rows were deleted one by one (each wrote
// a small segment of its own): about a page per delete folds them back.
void fts_merge_after_deletes(db::Connection& conn, std::int64_t deletes);

// Deletes the index rows of every message of one folder of one account.
Result<void> fts_delete_folder(db::Connection& conn, std::string_view account_id, std::string_view folder);

// Deletes every index row.
Result<void> fts_delete_all(db::Connection& conn);

// Drops key mappings whose index row is gone (after another part of the store
// deleted index rows directly, such as the orphan purge).
Result<void> fts_keys_purge_stale(db::Connection& conn);

}  // namespace velto::offline
