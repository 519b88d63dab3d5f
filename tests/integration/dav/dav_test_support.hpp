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
#include "support/account_row.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velto::test {

inline std::string read_file(const std::filesystem::path& path) { return read_text_file(path); }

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
