/*
 * Keeps a side table of key-to-rowid mappings in step with a full-text index, using the statements
 * and binder each index supplies. The key table must exist before keys are deleted, so `ensure`
 * comes first. Deletion then goes from mappings to index rows and back to the mappings.
 */
#include "offline/fts_key_table.hpp"

#include <cstdint>
#include <vector>

namespace velto::offline::fts_keys {

Result<void> ensure(db::Connection& conn, const KeyTableSql& sql) {
  auto probe = conn.cached(sql.exists);
  if (!probe) return std::unexpected(probe.error());
  auto found = (*probe)->step();
  if (!found) return std::unexpected(found.error());
  (*probe)->reset();
  if (*found) return {};
  if (auto r = conn.exec(sql.create); !r) {
    (void)conn.exec(sql.rollback_create);
    return r;
  }
  return {};
}

Result<void> delete_key_rows(db::Connection& conn, const KeyTableSql& sql, const KeyBinder& bind) {
  // Rowids are gathered first, so no row is deleted while the search is still stepping.
  std::vector<std::int64_t> rowids;
  {
    auto find = conn.cached(sql.find);
    if (!find) return std::unexpected(find.error());
    db::Statement& st = **find;
    bind(st, 1);
    for (;;) {
      auto row = st.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rowids.push_back(st.column_int64(0));
    }
    st.reset();
  }
  if (rowids.empty()) return {};
  auto del = conn.cached(sql.delete_row);
  if (!del) return std::unexpected(del.error());
  for (std::int64_t rowid : rowids) {
    db::Statement& st = **del;
    st.reset();
    st.bind(1, rowid);
    bind(st, 2);
    if (auto r = st.run(); !r) return r;
  }
  // Mappings go last: a failed row delete returns before they are lost.
  auto forget = conn.cached(sql.forget);
  if (!forget) return std::unexpected(forget.error());
  bind(**forget, 1);
  return (*forget)->run();
}

}  // namespace velto::offline::fts_keys
