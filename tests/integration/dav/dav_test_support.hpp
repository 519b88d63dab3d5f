// Helpers of the calendar integration tests: account rows as an earlier run
// left them, collections written into Radicale's storage, event objects in
// the form the page sends.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/temp_home.hpp"

namespace velto::test {

// One account row with its secrets inline.
inline bool store_account(const TempHome& home, const records::AccountConfig& config) {
  const auto folder = home.data() / "velto" / "imap-cache";
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "accounts.db").c_str(), &db) != SQLITE_OK) return false;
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

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A name no other test of this run uses.
inline std::string unique_name(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(now % 1000000007) + "-" +
         std::to_string(counter++);
}

// A calendar collection of `user` in Radicale's storage; gives its folder.
inline std::filesystem::path make_calendar(const std::string& storage, const std::string& user,
                                           const std::string& name, std::string_view props_json) {
  const auto folder = std::filesystem::path(storage) / "collection-root" / user / name;
  std::filesystem::create_directories(folder);
  write_file(folder / ".Radicale.props", props_json);
  return folder;
}

// An event object in the form the page sends (every key present).
inline nlohmann::json event_json(std::string uid, std::string summary, std::string start, std::string end,
                                 nlohmann::json recurrence = nullptr) {
  return {{"all_day", false},     {"attachments", nlohmann::json::array()},
          {"attendees", nlohmann::json::array()},
          {"calendar_id", ""},    {"color", nullptr},
          {"description", ""},    {"end", std::move(end)},
          {"ical_raw", ""},       {"location", ""},
          {"organizer", nullptr}, {"recurrence", std::move(recurrence)},
          {"start", std::move(start)},
          {"status", "CONFIRMED"}, {"summary", std::move(summary)},
          {"uid", std::move(uid)}};
}

}  // namespace velto::test
