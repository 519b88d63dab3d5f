// Indexing speed and the driver's memory with accounts being watched, against
// a Dovecot of the bench's own:
//  - speed: 20,000 generated messages in INBOX (written into the Maildir, one
//    untimed warm-up fetch). Floor: on one pooled session, SELECT and UID
//    FETCH 1:* with the summary items, parsed into summaries, nothing stored.
//    Then index_mailbox into an empty account cache, which the pool serves
//    from that same idle session. Three alternating rounds; the medians and
//    their ratio (goal: indexing at most 1.3 times the floor).
//  - memory: velto-invoke with 5 stored accounts, once their indexing is done
//    and their 5 INBOX watchers are connected, next to velto-invoke with no
//    account (goal: under 60 MB resident).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <fmt/core.h>
#include <sqlite3.h>

#include "base/error.hpp"
#include "common/run_on_runtime.hpp"
#include "common/server_script.hpp"
#include "imap/session.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "mail/imap_runner.hpp"
#include "mail/indexing.hpp"
#include "mail/summary_fetch.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "runtime/runtime.hpp"
#include "support/account_row.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 20'000;
constexpr int kRounds = 3;
constexpr int kWatchedAccounts = 5;

// The bench's Dovecot, stopped and its folder removed when this goes.
class Dovecot {
 public:
  explicit Dovecot(fs::path state) : state_(std::move(state)), script_(VELTO_SERVERS_DIR, "dovecot.sh", state_ / "dovecot") {}
  bool start() {
    fs::create_directories(state_);
    return script_.start();
  }
  ~Dovecot() {
    script_.stop();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  std::map<std::string, std::string> facts() const { return script_.facts(); }

 private:
  fs::path state_;
  velto::bench::ServerScript script_;
};

// Runs the coroutine that `make` gives on a strand of the global runtime and
// waits for its value, at most ten minutes.
template <class T, class F>
T run_on_runtime(F make) {
  return velto::bench::run_on_runtime<T>(make());
}

velto::records::AccountConfig account(const std::map<std::string, std::string>& facts, std::string id) {
  velto::records::AccountConfig c;
  c.id = std::move(id);
  c.name = c.id;
  c.imap_host = facts.at("HOST");
  c.imap_port = static_cast<std::uint16_t>(std::stoi(facts.at("PORT")));
  c.username = facts.at("USER");
  c.password = facts.at("PASSWORD");
  return c;
}

// Writes the generated messages straight into the Maildir's "new" folder,
// owned like the folder itself; the server picks them up at the next SELECT.
bool fill_maildir(const fs::path& maildir) {
  const fs::path incoming = maildir / "new";
  struct stat owner {};
  if (::stat(maildir.c_str(), &owner) != 0) return false;
  for (int i = 1; i <= kMessages; ++i) {
    const fs::path file = incoming / fmt::format("1700000000.M{}P1.bench", i);
    std::ofstream out(file, std::ios::binary);
    out << fmt::format(
        "From: Sender {0} <sender{0}@example.org>\r\nTo: reader@example.org\r\nSubject: Generated message {0}\r\n"
        "Date: Mon, 01 Jan 2024 00:{1:02}:{2:02} +0000\r\nMessage-ID: <m{0}@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {0}.\r\n",
        i, (i / 60) % 60, i % 60);
    out.close();
    if (::chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  }
  return true;
}

// SELECT and UID FETCH 1:* of the summary items on a pooled session, parsed
// into summaries and dropped; the session goes back to the pool. Seconds, or
// a negative number on failure.
asio::awaitable<double> floor_round(const velto::mail::ImapAdapter* adapter) {
  auto acquiring = velto::mail::acquire_session(*adapter);
  auto guard = co_await std::move(acquiring);
  if (!guard) co_return -1.0;
  velto::imap::Session& session = guard->session();
  const auto started = Clock::now();
  auto selecting = session.select("INBOX");
  auto selected = co_await std::move(selecting);
  if (!selected) co_return -1.0;
  auto fetching = session.uid_fetch("1:*", velto::mail::kSummaryFetchItems);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return -1.0;
  std::size_t built = 0;
  for (const auto& item : *fetched) built += velto::mail::summary_from_fetch(item, "INBOX").has_value() ? 1 : 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  co_return built == static_cast<std::size_t>(kMessages) ? seconds : -1.0;
}

asio::awaitable<double> index_round(const velto::mail::ImapAdapter* adapter) {
  const auto started = Clock::now();
  auto indexing = velto::mail::index_mailbox(*adapter);
  auto counted = co_await std::move(indexing);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  co_return counted && *counted == static_cast<std::uint64_t>(kMessages) ? seconds : -1.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident set of a process in KiB (0 when unknown).
long resident_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// velto-invoke's resident set once `accounts` stored accounts have been
// indexed and their INBOX watchers report connected (KiB; 0 on failure).
long driver_resident(const std::map<std::string, std::string>& facts, int accounts) {
  velto::test::TempHome home;
  for (int i = 0; i < accounts; ++i) {
    if (!velto::test::store_account_row(home, account(facts, fmt::format("watched-{}", i)))) return 0;
  }
  velto::test::InvokeDriver driver(VELTO_INVOKE_PROGRAM, home);
  if (!driver.started()) return 0;
  int connected = 0;
  std::size_t from = 0;
  while (connected < accounts) {
    std::size_t at = 0;
    auto e = driver.wait_event(
        [](const nlohmann::json& line) {
          return line.value("event", "") == "imap_event" && line.value("payload", "").find("\"healthy\":true") !=
                                                                   std::string::npos;
        },
        from, std::chrono::minutes(10), &at);
    if (!e) return 0;
    ++connected;
    from = at + 1;
  }
  // One request answered: the driver is settled in its serving loop.
  if (!driver.call("imap_list_accounts", nlohmann::json::object(), std::chrono::minutes(1))) return 0;
  const long kib = resident_kib(driver.pid());
  driver.close_input();
  (void)driver.wait_exit(std::chrono::minutes(1));
  return kib;
}

int run_bench() {
  const fs::path state = fs::temp_directory_path() / fmt::format("velto-indexing-bench-{}", getpid());
  Dovecot dovecot(state);
  if (!dovecot.start()) {
    fmt::print(stderr, "could not start Dovecot\n");
    return 1;
  }
  const auto facts = dovecot.facts();
  setenv("SSL_CERT_FILE", facts.at("CA_FILE").c_str(), 1);
  velto::test::TempHome home;
  home.apply();

  // The first login creates the Maildir; the messages go in next, and an
  // untimed fetch lets the server build its own index of them.
  const auto warm_adapter = velto::mail::new_imap_adapter(account(facts, "bench-warm-up"));
  (void)run_on_runtime<double>([&] { return floor_round(&warm_adapter); });
  if (!fill_maildir(facts.at("MAILDIR"))) {
    fmt::print(stderr, "could not write the messages into {}\n", facts.at("MAILDIR"));
    return 1;
  }
  if (run_on_runtime<double>([&] { return floor_round(&warm_adapter); }) < 0) {
    fmt::print(stderr, "the warm-up fetch failed\n");
    return 1;
  }

  std::vector<double> floors, indexings;
  for (int round = 0; round < kRounds; ++round) {
    // A new account each round: an empty cache, a pool of its own whose one
    // session the floor opens and the indexing then reuses.
    const auto adapter = velto::mail::new_imap_adapter(account(facts, fmt::format("bench-{}", round)));
    const double floor = run_on_runtime<double>([&] { return floor_round(&adapter); });
    const double indexing = run_on_runtime<double>([&] { return index_round(&adapter); });
    if (floor < 0 || indexing < 0) {
      fmt::print(stderr, "round {} failed\n", round);
      return 1;
    }
    floors.push_back(floor);
    indexings.push_back(indexing);
    fmt::print("round {}: floor {:.3f} s, index_mailbox {:.3f} s\n", round + 1, floor, indexing);
  }
  const double f = median(floors);
  const double x = median(indexings);
  fmt::print("{} messages: floor median {:.3f} s, index_mailbox median {:.3f} s, ratio {:.2f} (goal <= 1.30)\n",
             kMessages, f, x, x / f);

  const long idle = driver_resident(facts, 0);
  const long watched = driver_resident(facts, kWatchedAccounts);
  fmt::print("velto-invoke resident: no accounts {:.1f} MB, {} accounts indexed and watched {:.1f} MB (goal < 60 MB)\n",
             idle / 1024.0, kWatchedAccounts, watched / 1024.0);
  return 0;
}

}  // namespace

int main() {
  try {
    return run_bench();
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
