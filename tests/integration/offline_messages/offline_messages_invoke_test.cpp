// The offline message store driven through velto-invoke as the front-end
// drives it: bodies stored, searched and read back after a restart,
// attachments and files sharing blobs, and the index purged of evicted text.
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "integration/invoke/invoke_driver.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OfflineMessagesInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start();
    auto probe = driver_->call("offline_body_stats");
    ASSERT_TRUE(probe) << "no reply from velto-invoke";
    if (!probe->ok && probe->err == "command offline_body_stats is not available yet") {
      GTEST_SKIP() << "the offline message commands are not registered in this build";
    }
    ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}).rfind("ERR:", 0), std::string::npos);
  }

  void start() {
    driver_.reset();
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  std::string ok(std::string_view cmd, const json& args = json::object()) {
    auto r = driver_->call(cmd, args);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  static json key(const std::string& uid) { return {{"accountId", "acc"}, {"folder", "INBOX"}, {"uid", uid}}; }

  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(OfflineMessagesInvokeTest, BodiesSurviveARestartAndStaySearchable) {
  json put = key("1");
  put["html"] = "<p>Quarterly <b>numbers</b> attached</p>";
  put["headersJson"] = R"({"headers":{"Subject":"Numbers"},"attachments":[{"filename":"q3.xlsx"}]})";
  ASSERT_EQ(ok("offline_body_put", put), "null");
  driver_->close_input();
  ASSERT_EQ(driver_->wait_exit(), 0);

  start();
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}).rfind("ERR:", 0), std::string::npos);
  const json got = json::parse(ok("offline_body_get", key("1")));
  EXPECT_EQ(got["html"], "<p>Quarterly <b>numbers</b> attached</p>");
  const json hits = json::parse(ok("offline_body_search", {{"query", "q3*"}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["subject"], "Numbers");
  EXPECT_EQ(hits[0]["attachmentsJson"], R"([{"filename":"q3.xlsx"}])");
  EXPECT_EQ(ok("offline_find_bodies_needing_attachment_backfill"),
            R"([{"account_id":"acc","folder":"INBOX","uid":"1","headers_json":)" + json(put["headersJson"]).dump() +
                "}]");
  json part = key("1");
  part["partId"] = "2";
  part["size"] = 5;
  part["dataB64"] = "aGVsbG8=";
  const std::string blob = ok("offline_attachment_put", part);
  ASSERT_EQ(blob.size(), 66u) << blob;
  EXPECT_EQ(ok("offline_count_bodies_needing_attachment_backfill"), "0");
  EXPECT_EQ(ok("offline_file_put", {{"path", "/h.txt"}, {"size", 5}, {"dataB64", "aGVsbG8="}}), blob);
  EXPECT_EQ(ok("offline_blob_stats"), R"({"count":1,"bytes":5})");

  EXPECT_EQ(ok("offline_body_evict_lru", {{"bytesToFree", 1}}), "40");
  EXPECT_EQ(ok("offline_body_search", {{"query", "numbers"}}), "[]");
  EXPECT_EQ(ok("offline_body_has", key("1")), "false");
}

TEST_F(OfflineMessagesInvokeTest, ManyConcurrentPutsThenOneBatchRead) {
  std::vector<std::int64_t> sent;
  std::vector<std::string> uids;
  for (int i = 0; i < 600; ++i) {
    json put = key(std::to_string(i));
    put["text"] = "message number " + std::to_string(i);
    uids.push_back(std::to_string(i));
    sent.push_back(driver_->send("offline_body_put", put));
  }
  for (std::int64_t id : sent) {
    auto r = driver_->reply_for(id);
    ASSERT_TRUE(r && r->ok) << (r ? r->err : "<no reply>");
  }
  json many = key("x");
  many["uids"] = uids;
  EXPECT_EQ(json::parse(ok("offline_body_get_many", many)).size(), 600u);
  EXPECT_EQ(ok("offline_body_search_count", {{"query", "message"}}), "600");
  EXPECT_EQ(json::parse(ok("offline_body_stats"))["count"], 600);
}

// While 2,000 puts wait for the bodies database, commands that do not need
// it answer long before that backlog drains: nothing that waits for the
// database holds a runtime worker. Measured against the backlog's own
// progress, not a clock: a first lookup, sent after the puts, tells when all
// of them are in flight; two more commands are then sent into the backlog.
// Storing a put can be as quick as reading its line, so the backlog is made:
// the test holds the bodies database's write lock until those two commands
// have answered (once it lets go, the backlog drains faster than the test
// can send them). A put waits at most the store's 5 s busy time-out for the
// lock, so on a slow machine the lock is let go every 4 s for the group that
// waits and then taken again.
TEST_F(OfflineMessagesInvokeTest, OtherCommandsAnswerWhileABacklogOfPutsDrains) {
  constexpr int kPuts = 2'000;
  ASSERT_EQ(ok("offline_body_put", [] { json put = key("warm-up"); put["text"] = "warm up"; return put; }()), "null");
  fs::path bodies_db;
  for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
    if (entry.path().filename() == "bodies.db") bodies_db = entry.path();
  }
  ASSERT_FALSE(bodies_db.empty());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(bodies_db.c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 5'000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::mutex lock_m;
  std::condition_variable lock_cv;
  bool released = false;
  auto release = [&] {
    std::lock_guard g(lock_m);
    if (released) return;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    released = true;
    lock_cv.notify_all();
  };
  std::thread release_bound([&] {
    std::unique_lock g(lock_m);
    while (!lock_cv.wait_for(g, std::chrono::seconds(4), [&] { return released; })) {
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
      // The waiting group retries within 100 ms; give it the lock before
      // queueing behind its commit.
      if (lock_cv.wait_for(g, std::chrono::milliseconds(300), [&] { return released; })) break;
      sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
  });
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < 5'000; ++i) words.push_back("w" + std::to_string(rng() % 100'000));
  std::vector<std::string> lines;
  for (int i = 0; i < kPuts; ++i) {
    std::string text;
    for (int w = 0; w < 250; ++w) text += words[rng() % words.size()] + " ";
    json put = key(std::to_string(i));
    put["text"] = text;
    lines.push_back(json{{"id", 1'000 + i}, {"cmd", "offline_body_put"}, {"args", put}}.dump());
  }
  const json lookup = {{"sha", std::string(64, 'a')}};
  lines.push_back(json{{"id", 1}, {"cmd", "offline_blob_exists"}, {"args", lookup}}.dump());
  std::thread writer([&] {
    for (const std::string& line : lines) {
      if (!driver_->send_line(line)) break;
    }
  });
  int puts_answered = 0;
  std::map<int, int> puts_before;  // id of another command -> puts answered before its reply
  auto read_until = [&](auto done) {
    while (!done()) {
      auto line = driver_->read_line(std::chrono::minutes(5));
      if (!line) return;
      auto reply = InvokeDriver::parse_reply(*line);
      if (!reply) continue;
      const int id = std::stoi(reply->first);
      if (id >= 1'000) {
        EXPECT_TRUE(reply->second.ok) << reply->second.err;
        ++puts_answered;
        continue;
      }
      puts_before[id] = puts_answered;
      if (id == 3) {
        EXPECT_EQ(reply->second.err, "account not found");
      } else {
        EXPECT_EQ(reply->second.ok_text, "false");
      }
    }
  };
  read_until([&] { return puts_before.contains(1); });
  writer.join();
  const bool first_answered = puts_before.contains(1);
  const int in_flight = kPuts - (first_answered ? puts_before[1] : 0);
  if (first_answered) {
    // Into the backlog: a blob lookup and a mail command.
    driver_->send_line(json{{"id", 2}, {"cmd", "offline_blob_exists"}, {"args", lookup}}.dump());
    driver_->send_line(json{{"id", 3}, {"cmd", "imap_list_mailboxes"}, {"args", {{"accountId", "nobody"}}}}.dump());
    read_until([&] { return puts_before.contains(2) && puts_before.contains(3); });
  }
  release();
  release_bound.join();
  sqlite3_close(holder);
  ASSERT_TRUE(first_answered);
  read_until([&] { return puts_answered == kPuts && puts_before.size() == 3; });
  ASSERT_EQ(puts_answered, kPuts);
  ASSERT_EQ(puts_before.size(), 3u);
  std::cout << "[ backlog ] " << in_flight << " puts still in flight when the first lookup answered; then "
            << puts_before[2] - puts_before[1] << " and " << puts_before[3] - puts_before[1]
            << " more were answered before the blob lookup and the mail command sent into the backlog" << std::endl;
  // With the database's waits on the workers, the first lookup would wait
  // for nearly the whole backlog.
  EXPECT_GE(in_flight, kPuts / 4) << "the first lookup waited for the puts";
  EXPECT_LT(puts_before[2] - puts_before[1], in_flight / 2) << "offline_blob_exists waited for the puts";
  EXPECT_LT(puts_before[3] - puts_before[1], in_flight / 2) << "imap_list_mailboxes waited for the puts";
  EXPECT_EQ(ok("offline_body_search_count", {{"query", words[0]}}).rfind("ERR:", 0), std::string::npos);
}

}  // namespace
}  // namespace velto::test
