// Module items in "module_items". The store never interprets the texts or
// the server time; local_mtime and dirty are kept for other writers.
#include "offline/module_items.hpp"

#include <sqlite3.h>

#include "offline/column_reads.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace {

// read_item reads these columns by position, 0 to 5, so a change to the list or its order must be
// made there too. The trailing space lets callers append their WHERE clause directly.
constexpr const char* kColumns = "SELECT item_id, raw, parsed_json, server_mtime, local_mtime, dirty FROM module_items ";

using column::read_opt_int;

// False when a column has a type the record cannot hold.
bool read_item(const db::Statement& st, ModuleItem& item) {
  if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) return false;
  const int pj = st.column_type(2);
  if (pj != SQLITE_NULL && pj != SQLITE_TEXT) return false;
  if (st.column_type(5) != SQLITE_INTEGER) return false;
  // A false return can come after server_mtime was already set, so callers drop the item instead
  // of using it half filled.
  if (!read_opt_int(st, 3, item.server_mtime) || !read_opt_int(st, 4, item.local_mtime)) return false;
  item.item_id = st.column_text(0);
  item.raw = st.column_text(1);
  if (pj == SQLITE_TEXT) item.parsed_json = st.column_text(2);
  // Any nonzero integer reads as dirty.
  item.dirty = st.column_int64(5) != 0;
  return true;
}

// Appends one object to the caller's writer, which lets the same code serve a lone item and an
// array element.
void write_item(records::JsonTextWriter& w, const ModuleItem& item) {
  w.begin_object();
  w.member_string("item_id", item.item_id);
  w.member_string("raw", item.raw);
  w.member_optional_string("parsed_json", item.parsed_json);
  w.member_optional_signed("server_mtime", item.server_mtime);
  w.member_optional_signed("local_mtime", item.local_mtime);
  w.member_bool("dirty", item.dirty);
  w.end_object();
}

}  // namespace

// The old dirty flag is not consulted: an item stored with dirty 1 gets the new raw text and falls
// to 0. Leaving local_mtime out of the SET list is what preserves it, while an absent parsed_json
// or server_mtime replaces the stored value with NULL.
Result<void> put_module_item(db::Connection& conn, const ModuleItemKey& key, std::string_view raw,
                             const std::optional<std::string>& parsed_json,
                             const std::optional<std::int64_t>& server_mtime) {
  auto st = conn.prepare(
      "INSERT INTO module_items (module, account_id, item_id, raw, parsed_json, server_mtime, local_mtime, dirty) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 0) ON CONFLICT(module, account_id, item_id) DO UPDATE SET "
      "raw = excluded.raw, parsed_json = excluded.parsed_json, server_mtime = excluded.server_mtime, dirty = 0");
  if (!st) return std::unexpected(st.error());
  st->bind(1, key.module).bind(2, key.account_id).bind(3, key.item_id).bind(4, raw).bind(5, parsed_json);
  st->bind(6, server_mtime);
  return st->run();
}

// One step is enough, since the upsert's conflict target requires these three columns to be
// unique.
Result<std::optional<ModuleItem>> get_module_item(db::Connection& conn, const ModuleItemKey& key) {
  auto st = conn.cached(std::string(kColumns) + "WHERE module = ?1 AND account_id = ?2 AND item_id = ?3");
  if (!st) return std::unexpected(st.error());
  db::Statement& get = **st;
  get.bind(1, key.module).bind(2, key.account_id).bind(3, key.item_id);
  auto row = get.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ModuleItem>{};
  ModuleItem item;
  const bool readable = read_item(get, item);
  // Reset only after read_item has copied the columns out, as their data is no longer valid
  // afterwards.
  get.reset();
  if (!readable) return std::optional<ModuleItem>{};
  return std::optional<ModuleItem>(std::move(item));
}

// There is no ORDER BY, so callers cannot rely on the order of the items. A stepping error gives
// up the items read so far and returns only the error.
Result<std::vector<ModuleItem>> get_module_items(db::Connection& conn, std::string_view module,
                                                 std::string_view account_id) {
  auto st = conn.cached(std::string(kColumns) + "WHERE module = ?1 AND account_id = ?2");
  if (!st) return std::unexpected(st.error());
  db::Statement& all = **st;
  all.bind(1, module).bind(2, account_id);
  std::vector<ModuleItem> items;
  for (;;) {
    auto row = all.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // A fresh item for each row keeps optional values of one row from showing up in the next.
    ModuleItem item;
    if (read_item(all, item)) items.push_back(std::move(item));
  }
  return items;
}

Result<bool> delete_module_item(db::Connection& conn, const ModuleItemKey& key) {
  auto st = conn.prepare("DELETE FROM module_items WHERE module = ?1 AND account_id = ?2 AND item_id = ?3");
  if (!st) return std::unexpected(st.error());
  st->bind(1, key.module).bind(2, key.account_id).bind(3, key.item_id);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // The count belongs to the latest write on the connection, so it is read before anything else
  // runs. False means that no such item was stored, which is not an error.
  return conn.changes() > 0;
}

std::string encode_module_item(const ModuleItem& item) {
  std::string out;
  records::JsonTextWriter w(out);
  write_item(w, item);
  return out;
}

// An empty list still gives an array, with no elements.
std::string encode_module_items(const std::vector<ModuleItem>& items) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_array();
  for (const ModuleItem& item : items) write_item(w, item);
  w.end_array();
  return out;
}

}  // namespace velto::offline
