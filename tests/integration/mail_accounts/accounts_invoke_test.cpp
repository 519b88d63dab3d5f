// The account commands and the accounts' background work end to end:
// velto-invoke against the real Dovecot, secrets in a real Secret Service.
// Events are the "imap_event" lines the page would receive.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "imap/session.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "integration/mail_read/read_client.hpp"
#include "net/tls_stream.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/account_row.hpp"
#include "support/files.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::milliseconds(90'000);

// --- a second client, independent of the program under test ---

struct Login {
  std::string host;
  std::uint16_t port = 0;
  std::string user, password;
};

const std::string kMessage = "From: a@example.org\r\nTo: b@example.org\r\nSubject: watched\r\n\r\nhello\r\n";

Result<void> append_to_inbox(const Login& login) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    auto opening = open_client(login.host, login.port, login.user, login.password);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    auto appending = (*opened)->append("INBOX", {}, std::nullopt, kMessage);
    auto r = co_await std::move(appending);
    if (!r) co_return fail(r.error().display());
    auto out = (*opened)->logout();
    (void)co_await std::move(out);
    co_return Result<void>{};
  });
}

// Expunges every message of INBOX.
Result<void> empty_inbox(const Login& login) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    auto opening = open_client(login.host, login.port, login.user, login.password);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    auto selecting = s.select("INBOX");
    if (auto r = co_await std::move(selecting); !r) co_return fail(r.error().display());
    const std::vector<std::string> deleted = {"\\Deleted"};
    auto storing = s.uid_store("1:*", imap::StoreMode::add, deleted);
    if (auto r = co_await std::move(storing); !r) co_return fail(r.error().display());
    auto expunging = s.expunge();
    if (auto r = co_await std::move(expunging); !r) co_return fail(r.error().display());
    auto out = s.logout();
    (void)co_await std::move(out);
    co_return Result<void>{};
  });
}

// --- what the program holds ---

// Established TCP connections of process `pid` to `port` (either address family).
std::size_t connections_to(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t n = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;  // 01: established
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
      if (inodes.contains(inode)) ++n;
    }
  }
  return n;
}

// The "imap_event" payload of an event line, parsed; null for other events.
json imap_event(const json& line) {
  if (!line.is_object() || line.value("event", "") != "imap_event" || !line["payload"].is_string()) return nullptr;
  return json::parse(line["payload"].get<std::string>(), nullptr, false);
}

struct EventIs {
  std::string account_id;
  std::string type;
  std::optional<bool> healthy;
  std::optional<std::string> mailbox;
  bool operator()(const json& line) const {
    json e = imap_event(line);
    if (!e.is_object() || e.value("account_id", "") != account_id || e.value("type", "") != type) return false;
    if (healthy && e.value("healthy", !*healthy) != *healthy) return false;
    if (mailbox && e.value("mailbox", "") != *mailbox) return false;
    return true;
  }
};

class AccountsInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facts = dovecot_facts();
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    facts_ = *facts;
    start();
  }

  void start() {
    driver_.reset();
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  InvokeDriver::Reply call(std::string_view cmd, const json& args, std::chrono::milliseconds limit = kLong) {
    auto reply = driver_->call(cmd, args, limit);
    if (!reply) {
      InvokeDriver::Reply none;
      none.err = "<no reply>";
      return none;
    }
    return *reply;
  }

  // Adds an account and gives its id ("" on failure, reported).
  std::string add(const json& config) {
    auto r = call("imap_add_account", {{"config", config}});
    EXPECT_TRUE(r.ok) << r.err;
    if (!r.ok) return "";
    return json::parse(r.ok_text).value("id", "");
  }

  json settings(const std::string& user, const std::string& password, const std::string& host = "") const {
    return {{"name", user},           {"email", user + "@example.org"},
            {"username", user},       {"password", password},
            {"imap_host", host.empty() ? facts_.host : host}, {"imap_port", facts_.port}};
  }

  // The listed records by id.
  std::map<std::string, json> listed() {
    auto r = call("imap_list_accounts", json::object());
    EXPECT_TRUE(r.ok) << r.err;
    std::map<std::string, json> out;
    if (!r.ok) return out;
    for (const json& a : json::parse(r.ok_text)) out[a.value("id", "")] = a;
    return out;
  }

  std::filesystem::path cache_dir() const { return home_.data() / "velto" / "imap-cache"; }
  std::filesystem::path app_log() const { return home_.cache() / "velto-offline" / "tmp" / "velto-all-webview.log"; }

  // The names of the mailboxes that reported their watcher connected, from event index `from`, until `count`
  // of them did (or the limit ran out).
  std::vector<std::string> connected_mailboxes(const std::string& id, std::size_t count, std::size_t from = 0) {
    std::vector<std::string> out;
    std::size_t at = from;
    while (out.size() < count) {
      std::size_t found = 0;
      auto e = driver_->wait_event(EventIs{id, "connection_state", true, std::nullopt}, at, kLong, &found);
      if (!e) break;
      out.push_back(imap_event(*e).value("mailbox", ""));
      at = found + 1;
    }
    return out;
  }

  DovecotFacts facts_;
  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

// --- the settings object, read into a record and listed back ---

TEST_F(AccountsInvoke, SettingsAreReadByTheTableAndListedWithNulls) {
  // Hosts that are empty or absent: the background work fails at once and
  // quietly (its failures come only as events).
  struct Case {
    const char* label;
    json config;
    std::map<std::string, json> expect;  // listed values of selected keys
  };
  const std::vector<Case> cases = {
      {"empty object",
       json::object(),
       {{"name", ""}, {"email", ""}, {"username", ""}, {"password", ""}, {"imap_host", nullptr},
        {"smtp_host", nullptr}, {"imap_port", nullptr}, {"imap_tls", true}, {"smtp_tls", true},
        {"account_type", "standard"}, {"caldav_url", nullptr}, {"pelum_url", nullptr},
        {"oauth2_token_expires_at", nullptr}}},
      {"fixed fields are not read",
       {{"id", "chosen"}, {"imap_tls", false}, {"smtp_tls", false}, {"account_type", "other"},
        {"pelum_url", "https://p.example"}},
       {{"imap_tls", true}, {"smtp_tls", true}, {"account_type", "standard"}, {"pelum_url", nullptr}}},
      {"empty strings",
       {{"imap_host", ""}, {"smtp_host", ""}, {"caldav_url", ""}, {"carddav_url", ""}, {"oauth2_token", ""},
        {"smime_p12_path", ""}},
       {{"imap_host", ""}, {"smtp_host", ""}, {"caldav_url", nullptr}, {"carddav_url", nullptr},
        {"oauth2_token", nullptr}, {"smime_p12_path", ""}}},
      {"ports that are not whole numbers in range",
       {{"imap_host", ""}, {"imap_port", "993"}, {"smtp_port", 587.0}},
       {{"imap_port", nullptr}, {"smtp_port", nullptr}}},
      {"negative and too large ports", {{"imap_host", ""}, {"imap_port", -1}, {"smtp_port", 70000}},
       {{"imap_port", nullptr}, {"smtp_port", nullptr}}},
      {"whole ports", {{"imap_host", ""}, {"imap_port", 993}, {"smtp_port", 0}}, {{"imap_port", 993}, {"smtp_port", 0}}},
      {"wrong types leave fields empty",
       {{"name", 5}, {"password", nullptr}, {"caldav_url", true}, {"oauth2_token_expires_at", -5}},
       {{"name", ""}, {"password", ""}, {"caldav_url", nullptr}, {"oauth2_token_expires_at", nullptr}}},
      {"values kept",
       {{"name", "Work"}, {"password", "s3cret"}, {"caldav_url", "https://dav.example/"},
        {"oauth2_token_expires_at", 1700000000}},
       {{"name", "Work"}, {"password", "s3cret"}, {"caldav_url", "https://dav.example/"},
        {"oauth2_token_expires_at", 1700000000}}},
  };
  std::map<std::string, const Case*> by_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = add(c.config);
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
    EXPECT_EQ(id[14], '4');
    by_id[id] = &c;
  }
  EXPECT_EQ(by_id.size(), cases.size());  // every add made its own id

  // Listed from the map, then again from the store (secrets from the Secret
  // Service) after a new start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "listed" : "restored");
    const auto accounts = listed();
    ASSERT_EQ(accounts.size(), cases.size());
    for (const auto& [id, c] : by_id) {
      SCOPED_TRACE(c->label);
      const json& a = accounts.at(id);
      EXPECT_EQ(a.size(), 23u);
      for (const auto& [key, value] : c->expect) EXPECT_EQ(a.at(key), value) << key;
    }
    if (round == 0) start();
  }

  // Not an object: refused by the argument reading, nothing added.
  auto refused = call("imap_add_account", {{"config", "text"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.err.find("config"), std::string::npos) << refused.err;
  EXPECT_EQ(listed().size(), cases.size());
}

TEST_F(AccountsInvoke, UpdateAndRemoveKeepTheirRules) {
  const std::string id = add({{"name", "First"}, {"password", "old"}, {"imap_host", ""}, {"caldav_url", "https://a/"}});
  ASSERT_FALSE(id.empty());

  // An unknown id changes nothing and writes no row.
  auto unknown = call("imap_update_account", {{"accountId", "no-such-account"}, {"config", {{"name", "x"}}}});
  EXPECT_EQ(unknown.err, "account not found");
  auto not_object = call("imap_update_account", {{"accountId", id}, {"config", json::array()}});
  EXPECT_FALSE(not_object.ok);

  // Everything is replaced: what the settings leave out becomes empty.
  auto updated = call("imap_update_account", {{"accountId", id}, {"config", {{"name", "Second"}, {"imap_host", ""}}}});
  ASSERT_TRUE(updated.ok) << updated.err;
  EXPECT_EQ(updated.ok_text, "null");
  for (int round = 0; round < 2; ++round) {
    auto accounts = listed();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[id]["name"], "Second");
    EXPECT_EQ(accounts[id]["password"], "");
    EXPECT_EQ(accounts[id]["caldav_url"], nullptr);
    if (round == 0) start();
  }

  // Removal: ids that would name another file delete nothing.
  std::filesystem::create_directories(cache_dir());
  const auto outside = cache_dir().parent_path() / "outside.db";
  std::ofstream(outside) << "keep";
  const auto own = cache_dir() / (id + ".db");
  ASSERT_TRUE(std::filesystem::exists(cache_dir() / "accounts.db"));
  for (const char* other : {"../outside", "accounts", "", "..", "a/b", "a:b"}) {
    SCOPED_TRACE(other);
    auto r = call("imap_remove_account", {{"accountId", other}});
    EXPECT_EQ(r.err, "account not found");
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(cache_dir() / "accounts.db"));
  std::ofstream(own) << "";  // a cache file for the account, even if its indexing made none

  auto removed = call("imap_remove_account", {{"accountId", id}});
  ASSERT_TRUE(removed.ok) << removed.err;
  EXPECT_EQ(removed.ok_text, "null");
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_EQ(call("imap_remove_account", {{"accountId", id}}).err, "account not found");
  EXPECT_TRUE(listed().empty());
  start();  // gone from the store too
  EXPECT_TRUE(listed().empty());
}

TEST_F(AccountsInvoke, AStoreThatCannotBeWrittenIsReportedAndChangesNothing) {
  // A folder where the store's file should be: it cannot be opened.
  const auto store = cache_dir() / "accounts.db";
  std::filesystem::create_directories(store);
  auto refused = call("imap_add_account", {{"config", {{"name", "Lost"}, {"imap_host", ""}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.err.empty());
  EXPECT_TRUE(listed().empty());  // not registered

  std::filesystem::remove(store);
  const std::string id = add({{"name", "Kept"}, {"imap_host", ""}});
  ASSERT_FALSE(id.empty());
  const auto moved = cache_dir() / "accounts.db.moved";
  std::filesystem::rename(store, moved);
  std::filesystem::create_directories(store);

  auto update = call("imap_update_account", {{"accountId", id}, {"config", {{"name", "Changed"}}}});
  EXPECT_FALSE(update.ok);
  auto remove = call("imap_remove_account", {{"accountId", id}});
  EXPECT_FALSE(remove.ok);
  auto accounts = listed();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[id]["name"], "Kept");

  // With the store back, the same account is there after a new start.
  std::filesystem::remove(store);
  std::filesystem::rename(moved, store);
  start();
  accounts = listed();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[id]["name"], "Kept");
}

// --- the background work against Dovecot ---

TEST_F(AccountsInvoke, AnAddedAccountWatchesItsMailboxesAndIsGoneAfterRemoval) {
  const Login second{facts_.host, facts_.port, facts_.user4, facts_.password4};
  ASSERT_TRUE(empty_inbox(second));
  const std::string id = add(settings(facts_.user4, facts_.password4));
  ASSERT_FALSE(id.empty());

  // INBOX and the special mailboxes: six selectable, five watched, INBOX first.
  const auto watched = connected_mailboxes(id, 5);
  ASSERT_EQ(watched.size(), 5u);
  EXPECT_EQ(std::count(watched.begin(), watched.end(), "INBOX"), 1);
  EXPECT_EQ(std::set<std::string>(watched.begin(), watched.end()).size(), 5u);

  std::size_t mark = driver_->events().size();
  ASSERT_TRUE(append_to_inbox(second));
  auto arrived = driver_->wait_event(EventIs{id, "new_mail", std::nullopt, "INBOX"}, mark, kLong);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(imap_event(*arrived).value("count", 0), 1);

  mark = driver_->events().size();
  ASSERT_TRUE(empty_inbox(second));
  auto changed = driver_->wait_event(EventIs{id, "mailbox_changed", std::nullopt, "INBOX"}, mark, kLong);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(imap_event(*changed).value("count", -1), 0);
  EXPECT_TRUE(std::filesystem::exists(cache_dir() / (id + ".db")));  // written by the indexing

  // Removal: every connection of the account closed before the reply, the
  // cache file gone, and no event for it afterwards.
  auto removed = call("imap_remove_account", {{"accountId", id}});
  ASSERT_TRUE(removed.ok) << removed.err;
  mark = driver_->events().size();
  EXPECT_EQ(connections_to(driver_->pid(), facts_.port), 0u);
  EXPECT_FALSE(std::filesystem::exists(cache_dir() / (id + ".db")));
  ASSERT_TRUE(append_to_inbox(second));
  EXPECT_TRUE(listed().empty());
  driver_->close_input();
  ASSERT_EQ(driver_->wait_exit(kLong), 0);
  for (std::size_t i = mark; i < driver_->events().size(); ++i) {
    EXPECT_NE(imap_event(driver_->events()[i]).value("account_id", ""), id) << driver_->event_lines()[i];
  }
  EXPECT_FALSE(std::filesystem::exists(cache_dir() / (id + ".db")));
}

TEST_F(AccountsInvoke, AnUpdateWithTheRightPasswordConnectsTheFailingWatcher) {
  const std::string id = add(settings(facts_.user2, "wrong-password"));
  ASSERT_FALSE(id.empty());
  // Listing fails too, so INBOX alone is watched; it fails at the login.
  auto failed = driver_->wait_event(EventIs{id, "connection_state", false, "INBOX"}, 0, kLong);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(imap_event(*failed).value("reason", "").starts_with("IMAP login: ")) << failed->dump();

  std::size_t mark = driver_->events().size();
  auto updated = call("imap_update_account", {{"accountId", id}, {"config", settings(facts_.user2, facts_.password2)}});
  ASSERT_TRUE(updated.ok) << updated.err;
  auto connected = driver_->wait_event(EventIs{id, "connection_state", true, "INBOX"}, mark, kLong);
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(imap_event(*connected).value("reason", ""), "idle connected");
}

// --- start-up with stored accounts ---

TEST(AccountsStartUp, StoredAccountsAreIndexedInTurnThenWatchedOnInbox) {
  auto facts = dovecot_facts();
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  TempHome home;
  const auto folder = home.data() / "velto" / "imap-cache";
  records::AccountConfig good;
  good.id = "startup-good";
  good.name = "Reachable";
  good.imap_host = facts->host;
  good.imap_port = facts->port;
  // velto3 on the address without a connection limit; no other test puts
  // mail there, so the second start finds nothing new.
  good.username = facts->user3;
  good.password = facts->password3;  // stored inline, as an older row would
  records::AccountConfig bad = good;
  bad.id = "startup-bad";
  bad.name = "Unreachable";
  bad.imap_host = "127.0.0.1";
  bad.imap_port = 1;  // nothing listens there
  // At least one message to index on the first start.
  ASSERT_TRUE(append_to_inbox(Login{facts->host, facts->port, facts->user3, facts->password3}));
  ASSERT_TRUE(store_account_row(folder, good));
  ASSERT_TRUE(store_account_row(folder, bad));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    InvokeDriver driver(VELTO_INVOKE_PROGRAM, home);
    ASSERT_TRUE(driver.started());
    // Each watcher reports after its log line was written.
    ASSERT_TRUE(driver.wait_event(EventIs{good.id, "connection_state", true, "INBOX"}, 0, kLong).has_value());
    auto failed = driver.wait_event(EventIs{bad.id, "connection_state", false, "INBOX"}, 0, kLong);
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(imap_event(*failed).value("reason", "").starts_with("IMAP connect: ")) << failed->dump();

    std::vector<std::string> lines;
    std::istringstream log(read_text_file(home.cache() / "velto-offline" / "tmp" / "velto-all-webview.log"));
    for (std::string line; std::getline(log, line);) {
      const auto tag = line.find("] [BRIDGE] ");
      if (tag == std::string::npos) continue;
      const std::string text = line.substr(tag + 11);
      if (text.starts_with("Index") || text.starts_with("IDLE")) lines.push_back(text);
    }
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    // One account after the other, in the map's order (which is not fixed).
    const std::size_t good_at = lines[0].ends_with("Reachable") ? 0 : 2;
    const std::size_t bad_at = 2 - good_at;
    EXPECT_TRUE(lines[good_at].starts_with("Indexed ")) << lines[good_at];
    EXPECT_TRUE(lines[good_at].ends_with(" messages for Reachable")) << lines[good_at];
    EXPECT_EQ(lines[good_at + 1], "IDLE on INBOX for Reachable");
    EXPECT_TRUE(lines[bad_at].starts_with("Index failed for Unreachable: IMAP connect: ")) << lines[bad_at];
    EXPECT_EQ(lines[bad_at + 1], "IDLE on INBOX for Unreachable");
    if (run == 0) {
      EXPECT_NE(lines[good_at], "Indexed 0 messages for Reachable");
    } else {
      // Nothing new since the first start.
      EXPECT_EQ(lines[good_at], "Indexed 0 messages for Reachable");
    }
    driver.close_input();
    ASSERT_EQ(driver.wait_exit(kLong), 0);
  }
}

// --- the watcher cap on a server that allows ten connections per address ---

TEST_F(AccountsInvoke, FiveWatchersLeaveRoomForPooledOperations) {
  if (facts_.limited_address.empty()) GTEST_SKIP() << "no IPv6 loopback for the limited address";
  const std::string id = add(settings(facts_.user3, facts_.password3, facts_.limited_address));
  ASSERT_FALSE(id.empty());
  const auto watched = connected_mailboxes(id, 5);
  ASSERT_EQ(watched.size(), 5u);
  EXPECT_EQ(std::count(watched.begin(), watched.end(), "INBOX"), 1);

  // The pool's sessions still log in and select: three reads at once, each
  // answered by the server (the mailboxes are empty), not refused at login.
  std::vector<std::int64_t> sent;
  for (const char* mailbox : {"Box01", "Box02", "Box03"})
    sent.push_back(driver_->send("imap_get_message", {{"accountId", id}, {"mailbox", mailbox}, {"uid", "1"}}));
  for (std::int64_t request : sent) {
    auto r = driver_->reply_for(request, kLong);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->err, "UID 1 not found");
  }
  // No watcher failed meanwhile.
  EXPECT_FALSE(driver_->wait_event(EventIs{id, "connection_state", false, std::nullopt}, 0, 1ms).has_value());
}

}  // namespace
}  // namespace velto::test
