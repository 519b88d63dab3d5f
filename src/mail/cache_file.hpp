// Opening an account's cache database, shared by the mail and the contacts
// tables that live in the same file.
#pragma once

#include <optional>
#include <string_view>

#include "db/sqlite.hpp"

namespace velto::mail {

// "{account_id}.db" in the cache folder, created when missing, with the busy
// time-out, WAL and synchronous=NORMAL set; each side then adds its own
// tables. Nothing when the id cannot name a file (checked before the folder
// is made), the folder cannot be made or the file cannot be opened. With
// `create` false a missing file (or folder) is not made and gives nothing.
std::optional<db::Connection> open_account_cache_file(std::string_view account_id, bool create = true);

}  // namespace velto::mail
