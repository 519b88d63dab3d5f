// Writes one account row into "accounts.db" of a throwaway home, as an
// earlier run would have left it (secrets inline), so that velto-invoke
// restores the account at start-up. Links SQLite::SQLite3 and velto_records.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/temp_home.hpp"

namespace velto::test {

// Into "accounts.db" of `folder` (created when missing); a row with the same
// id is replaced.
inline bool store_account_row(const std::filesystem::path& folder, const records::AccountConfig& config) {
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "accounts.db").c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  bool ok = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, config_json TEXT NOT NULL);",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO accounts (id, config_json) VALUES (?1, ?2)", -1, &insert,
                                nullptr) == SQLITE_OK;
  const std::string text = records::write_account_config_json(config);
  ok = ok && sqlite3_bind_text(insert, 1, config.id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ok;
}

inline bool store_account_row(const TempHome& home, const records::AccountConfig& config) {
  return store_account_row(home.data() / "velto" / "imap-cache", config);
}

}  // namespace velto::test
