// Module items: the generic store of the calendar, notes, tasks and contacts
// views, keyed by module, account and item id; texts kept opaque. Callers
// hold the bodies connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline {

struct ModuleItem {
  std::string item_id;
  std::string raw;
  std::optional<std::string> parsed_json;
  std::optional<std::int64_t> server_mtime;
  std::optional<std::int64_t> local_mtime;
  bool dirty = false;
};

struct ModuleItemKey {
  std::string module;
  std::string account_id;
  std::string item_id;
};

// Inserts or replaces; dirty becomes 0, local_mtime is kept (NULL when new).
Result<void> put_module_item(db::Connection& conn, const ModuleItemKey& key, std::string_view raw,
                             const std::optional<std::string>& parsed_json,
                             const std::optional<std::int64_t>& server_mtime);
// The item, or nothing; a query that cannot run is an error, a row with
// unexpected column types reads as absent.
Result<std::optional<ModuleItem>> get_module_item(db::Connection& conn, const ModuleItemKey& key);
// Every readable item of the module and account; unreadable rows are left out.
Result<std::vector<ModuleItem>> get_module_items(db::Connection& conn, std::string_view module,
                                                 std::string_view account_id);
Result<bool> delete_module_item(db::Connection& conn, const ModuleItemKey& key);

std::string encode_module_item(const ModuleItem& item);
std::string encode_module_items(const std::vector<ModuleItem>& items);

}  // namespace velto::offline
