// The upkeep shared by the full-text indexes that keep a side table mapping a
// row's key to its index rowids (a full-text table cannot look rows up by its
// unindexed columns). Each index gives its own statements and key binder;
// the steps and their order are the same for all. Callers hold the lock.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline::fts_keys {

struct KeyTableSql {
  // Gives a row when the key table exists.
  const char* exists;
  // Creates the table and fills it from the index inside a savepoint.
  std::string_view create;
  // Undoes a failed `create`'s savepoint.
  const char* rollback_create;
  // The index rowids of a key (key from ?1).
  const char* find;
  // One index row by rowid ?1, still holding the key (key from ?2).
  const char* delete_row;
  // The key's mappings (key from ?1).
  const char* forget;
};

// Binds the key's columns to consecutive parameters from `first`.
using KeyBinder = std::function<void(db::Statement& st, int first)>;

// Creates the key table when missing; cheap when it exists.
Result<void> ensure(db::Connection& conn, const KeyTableSql& sql);

// Deletes the index rows mapped to the key, then the key's mappings. A
// mapping whose rowid now holds another key's row leaves that row alone.
Result<void> delete_key_rows(db::Connection& conn, const KeyTableSql& sql, const KeyBinder& bind);

}  // namespace velto::offline::fts_keys
