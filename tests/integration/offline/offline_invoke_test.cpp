// The offline store core driven through velto-invoke: the root set at
// start-up, a user's databases, blobs, the outbox across restarts, and the
// inventory, all as the front-end would call them.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the offline commands against a real velto-invoke process over a temporary home. SetUp
// starts the program and checks that the root is already known, so the tests begin with a root but
// no current user. Tests then send commands through ok(), which turns a reply into one comparable
// string, or through the driver directly when requests must overlap. Per-user commands need
// offline_set_current_user first, again after a restart, because the choice lives in the process
// while the data lives in home_.
class OfflineInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start();
    auto probe = driver_->call("offline_root_path");
    ASSERT_TRUE(probe) << "no reply from velto-invoke";
    // Start-up has set the root already: no offline_init needed.
    ASSERT_TRUE(probe->ok) << probe->err;
    ASSERT_EQ(probe->ok_text, quoted(root()));
  }

  void start() {
    // The old driver must go first: plain assignment would build the new one, and launch its
    // process over the same home, before destroying the old.
    driver_.reset();
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  // A success gives the reply's raw JSON text, so a string result keeps its quotes; a failure gets
  // the prefix "ERR:", so a mismatch prints the program's own message.
  std::string ok(std::string_view cmd, const json& args = json::object()) {
    auto r = driver_->call(cmd, args);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  fs::path root() const { return home_.data() / "com.morvask-software.velto-offline" / "offline"; }
  // Goes through json so that quotes and escapes match the reply text exactly.
  static std::string quoted(const fs::path& p) { return json(p.string()).dump(); }

  TempHome home_;
  // Declared after home_, so it is destroyed before the directory its process works in.
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(OfflineInvokeTest, StartUpCreatesTheRootAndInitRepliesIt) {
  EXPECT_TRUE(fs::is_directory(root() / "blobs"));
  EXPECT_TRUE(fs::is_directory(root() / "users"));
  EXPECT_EQ(ok("offline_init"), quoted(root()));
}

TEST_F(OfflineInvokeTest, UserDatabasesAndInventory) {
  EXPECT_EQ(ok("offline_outbox_counts"),
            "ERR:offline: no current user — call offline_set_current_user first");
  // The spaces around the name are trimmed before it becomes a folder name.
  EXPECT_EQ(ok("offline_set_current_user", {{"username", " ana@example.org "}}),
            quoted(root() / "users" / "ana@example.org"));
  EXPECT_TRUE(fs::exists(root() / "users" / "ana@example.org" / "bodies.db"));
  json inv = json::parse(ok("offline_inventory"));
  EXPECT_EQ(inv["root"], root().string());
  EXPECT_GT(inv["bodies_db_bytes"].get<std::uint64_t>(), 0u);
  // Setting the user created bodies.db only; the outbox size stays 0 until the first outbox
  // command, and even the counts query below is enough to make it grow.
  EXPECT_EQ(inv["outbox_db_bytes"], 0);
  EXPECT_EQ(ok("offline_outbox_counts"), R"({"pending":0,"inflight":0,"failed":0,"conflict":0,"done":0})");
  inv = json::parse(ok("offline_inventory"));
  EXPECT_GT(inv["outbox_db_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(ok("offline_clear_current_user"), "null");
  // The sizes follow the current user, so with none set both read 0.
  inv = json::parse(ok("offline_inventory"));
  EXPECT_EQ(inv["bodies_db_bytes"], 0);
  EXPECT_EQ(inv["outbox_db_bytes"], 0);
}

TEST_F(OfflineInvokeTest, BlobsAreSharedAcrossUsers) {
  const std::string data = "dGhlIHNhbWUgYnl0ZXM=";  // "the same bytes"
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}), quoted(root() / "users" / "ana"));
  const std::string key = ok("offline_blob_put_base64", {{"dataB64", data}});
  // 64 hex digits of the SHA-256 plus the two JSON quotes make 66.
  ASSERT_EQ(key.size(), 66u) << key;
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ben"}}), quoted(root() / "users" / "ben"));
  EXPECT_EQ(ok("offline_blob_put_base64", {{"dataB64", data}}), key);
  // Parsing strips the quotes from key; passed as it is, they would become part of the sha.
  EXPECT_EQ(ok("offline_blob_get_base64", {{"sha", json::parse(key)}}), "\"" + data + "\"");
  // Two puts by two users leave one blob of 14 bytes, the decoded length, not the 20 base64
  // characters.
  EXPECT_EQ(ok("offline_blob_stats"), R"({"count":1,"bytes":14})");
  json inv = json::parse(ok("offline_inventory"));
  EXPECT_EQ(inv["blobs_count"], 1);
  EXPECT_EQ(inv["blobs_bytes"], 14);
  // The escape is a real newline, byte 10, after the four characters "dGhl", hence offset 4: line
  // breaks inside base64 are refused, not skipped.
  EXPECT_EQ(ok("offline_blob_put_base64", {{"dataB64", "dGhl\nIHNhbWU="}}),
            "ERR:base64: Invalid symbol 10, offset 4.");
}

TEST_F(OfflineInvokeTest, ConcurrentEnqueuesGetDistinctIds) {
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}), quoted(root() / "users" / "ana"));
  constexpr int kRequests = 40;
  std::vector<std::int64_t> sent;
  // Sends all requests before reading a reply, so that they can overlap in the program; ok() would
  // wait for one after another.
  for (int i = 0; i < kRequests; ++i) {
    sent.push_back(driver_->send("offline_outbox_enqueue", {{"accountId", "acc"},
                                                            {"kind", "flag"},
                                                            {"target", std::to_string(i)},
                                                            {"argsJson", "{}"}}));
  }
  std::set<std::string> ids;
  for (std::int64_t id : sent) {
    auto r = driver_->reply_for(id);
    ASSERT_TRUE(r && r->ok) << (r ? r->err : "<no reply>");
    // The reply text is the new row's id, so a repeated id would leave the set smaller than 40.
    ids.insert(r->ok_text);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(ok("offline_outbox_counts"),
            R"({"pending":40,"inflight":0,"failed":0,"conflict":0,"done":0})");
}

TEST_F(OfflineInvokeTest, OutboxRowsSurviveARestart) {
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}), quoted(root() / "users" / "ana"));
  ASSERT_EQ(ok("offline_outbox_enqueue",
               {{"accountId", "acc"}, {"kind", "move"}, {"target", "INBOX/1"}, {"argsJson", R"({"to":"Archive"})"}}),
            "1");
  ASSERT_EQ(ok("offline_outbox_enqueue",
               {{"accountId", "acc"}, {"kind", "flag"}, {"target", "INBOX/2"}, {"argsJson", "{}"}, {"baseTs", 9}}),
            "2");
  ASSERT_EQ(ok("offline_outbox_mark_inflight", {{"id", 1}}), "null");
  // Closing the input ends the program; waiting for exit code 0 makes sure the next process opens
  // the databases after this one has finished.
  driver_->close_input();
  ASSERT_EQ(driver_->wait_exit(), 0);

  start();
  // A new process has no current user until the front-end signs in again.
  EXPECT_EQ(ok("offline_outbox_all", {{"limit", 10}}),
            "ERR:offline: no current user — call offline_set_current_user first");
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}), quoted(root() / "users" / "ana"));
  json all = json::parse(ok("offline_outbox_all", {{"limit", 10}}));
  ASSERT_EQ(all.size(), 2u);
  // Both may carry the same millisecond, and then their order is open.
  std::map<std::int64_t, json> by_id;
  // Keyed by id so that the checks below don't depend on row order.
  for (const json& row : all) by_id[row["id"].get<std::int64_t>()] = row;
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id[2]["base_ts"], 9);
  EXPECT_EQ(by_id[2]["status"], "pending");
  EXPECT_EQ(by_id[1]["status"], "inflight");  // nothing returns it to pending by itself
  // Marking the row in flight counted one attempt, and the restart added none.
  EXPECT_EQ(by_id[1]["attempts"], 1);
  EXPECT_EQ(by_id[1]["args_json"], R"({"to":"Archive"})");
  json pending = json::parse(ok("offline_outbox_pending", {{"limit", 10}}));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], 2);
  // Row 2 had the highest id. Numbering from the highest remaining row would give 2 again; the 3
  // below shows that a deleted row's id is not reused.
  EXPECT_EQ(ok("offline_outbox_delete", {{"id", 2}}), "true");
  EXPECT_EQ(ok("offline_outbox_enqueue", {{"accountId", "a"}, {"kind", "k"}, {"target", "t"}, {"argsJson", "{}"}}),
            "3");
}

// A root that cannot be made at start-up is reported and start-up goes on;
// the front-end's offline_init tries again and gets the reason.
TEST(OfflineInvokeStartUp, RootFailureLeavesTheCommandsAnswering) {
  // Doesn't use the fixture, whose SetUp requires a working root.
  TempHome home;
  fs::create_directories(home.root());
  // A regular file where the data directory should be makes mkdir fail even for the superuser,
  // whom permission bits would not stop. The inner scope closes the file before the program
  // starts.
  const fs::path blocker = home.root() / "data-is-a-file";
  { std::ofstream(blocker) << "x"; }
  InvokeDriver driver(VELTO_INVOKE_PROGRAM, home, {"XDG_DATA_HOME=" + blocker.string()});
  ASSERT_TRUE(driver.started());
  auto root = driver.call("offline_root_path");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->err, "offline root not initialised — call init first");
  auto init = driver.call("offline_init");
  ASSERT_TRUE(init);
  ASSERT_FALSE(init->ok);
  // The error names the full path of the wanted root, not the component that blocked it.
  const fs::path wanted = blocker / "com.morvask-software.velto-offline" / "offline";
  EXPECT_EQ(init->err, "mkdir " + wanted.string() + ": Not a directory");
  // The failed init leaves the root unset, so a later command still gets the same plain error from
  // a running process.
  auto blob = driver.call("offline_blob_stats");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->err, "offline root not initialised — call init first");
}

}  // namespace
}  // namespace velto::test
