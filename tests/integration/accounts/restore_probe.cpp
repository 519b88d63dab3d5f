// Starts like the program does (first log line, then restoring the stored
// accounts) and prints one line per restored account, sorted by id:
// id, name, password, access token ("-" when absent).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_log.hpp"
#include "app/startup.hpp"

int main() {
  velto::app::write_app_log("SYSTEM", "velto-all Desktop starting");
  velto::app::AccountMap map = velto::app::restore_accounts();
  std::vector<std::string> lines;
  for (const auto& [id, entry] : map) {
    const auto& c = entry.config;
    lines.push_back(id + "\t" + c.name + "\t" + c.password + "\t" + c.oauth2_token.value_or("-"));
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}
