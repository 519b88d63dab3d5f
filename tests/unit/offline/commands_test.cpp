// The offline store core's commands through the real dispatcher: argument
// reading, reply texts byte for byte, and the shared error texts.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/offline_core.hpp"
#include "dispatch/dispatcher.hpp"
#include "offline/store.hpp"
#include "offline/write_queue.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "support/dispatch_call.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Replies are compared byte for byte, so these texts, including the dash, must change together
// with the ones the commands send.
constexpr const char* kNoUser = "offline: no current user — call offline_set_current_user first";
constexpr const char* kNoRoot = "offline root not initialised — call init first";

// Runs each command by name through a dispatcher bound to a fresh store, so the tests see the same
// JSON texts a caller gets.
class OfflineCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any command: offline_init takes no path, and the tests expect its root
    // below this home's data directory.
    home_.apply();
    ASSERT_TRUE(register_offline_core_commands(dispatcher_, store_));
  }

  // The work queues wake their callers on this test's runtime: let the last
  // wake-up finish before the runtime goes.
  void TearDown() override {
    // The time limit turns a stuck queue into a test failure instead of a hang. EXPECT, unlike
    // ASSERT, lets the second queue be waited for even if the first one fails.
    EXPECT_TRUE(store_.bodies_queue().wait_idle(30s));
    EXPECT_TRUE(store_.outbox_queue().wait_idle(30s));
  }

  // The reply text, or "ERR:" and the error text.
  std::string call(std::string_view name, json args = json::object()) {
    // Success and failure end up in one string, so a single comparison checks both the outcome and
    // the exact text.
    return test::reply_text_or_error(test::call_command(dispatcher_, name, std::move(args)));
  }

  fs::path root() const { return home_.data() / "com.morvask-software.velto-offline" / "offline"; }
  // Path replies are JSON strings, so the expected value goes through the same escaping, which
  // matters for paths with quotes or backslashes.
  std::string quoted(const fs::path& p) const { return json(p.string()).dump(); }

  // Init must come first, because setting a user without a root is an error. A failed ASSERT in
  // here leaves just this helper; the calling test still goes on.
  void sign_in(const char* user = "bob") {
    ASSERT_EQ(call("offline_init"), quoted(root()));
    ASSERT_EQ(call("offline_set_current_user", {{"username", user}}), quoted(root() / "users" / user));
  }

  // The order of these members matters. They are destroyed in reverse, so the dispatcher, whose
  // commands were registered with store_, goes first, then the store, and the home directory last.
  test::TempHome home_;
  offline::OfflineStore store_;
  // The process's runtime, not one of the test's own: a handler's blocking
  // job finishes on a pool thread just after its reply is posted, and must
  // find the runtime it posted to still there.
  dispatch::Dispatcher dispatcher_{runtime::global_runtime()};
};

TEST_F(OfflineCommandsTest, EveryCommandOfTheFamilyIsRegistered) {
  for (const char* name :
       {"offline_init", "offline_root_path", "offline_set_current_user", "offline_clear_current_user",
        "offline_blob_put_base64", "offline_blob_get_base64", "offline_blob_exists", "offline_blob_delete",
        "offline_blob_stats", "offline_outbox_enqueue", "offline_outbox_pending", "offline_outbox_all",
        "offline_outbox_mark_inflight", "offline_outbox_mark_done", "offline_outbox_mark_pending",
        "offline_outbox_mark_failed", "offline_outbox_mark_conflict", "offline_outbox_delete",
        "offline_outbox_purge_done", "offline_outbox_counts", "offline_inventory"}) {
    EXPECT_TRUE(dispatcher_.is_registered(name)) << name;
  }
}

TEST_F(OfflineCommandsTest, BeforeInitTheRootCommandsFail) {
  EXPECT_EQ(call("offline_root_path"), std::string("ERR:") + kNoRoot);
  EXPECT_EQ(call("offline_inventory"), std::string("ERR:") + kNoRoot);
  EXPECT_EQ(call("offline_blob_stats"), std::string("ERR:") + kNoRoot);
  // An empty dataB64 is present and readable as an argument, so the error seen here comes from the
  // absent root.
  EXPECT_EQ(call("offline_blob_put_base64", {{"dataB64", ""}}), std::string("ERR:") + kNoRoot);
  EXPECT_EQ(call("offline_set_current_user", {{"username", "bob"}}), std::string("ERR:") + kNoRoot);
}

TEST_F(OfflineCommandsTest, InitAndRootPath) {
  EXPECT_EQ(call("offline_init"), quoted(root()));
  // A second init is allowed and replies with the same path.
  EXPECT_EQ(call("offline_init"), quoted(root()));
  EXPECT_EQ(call("offline_root_path"), quoted(root()));
  EXPECT_TRUE(fs::is_directory(root() / "blobs"));
}

TEST_F(OfflineCommandsTest, CurrentUserCommands) {
  ASSERT_EQ(call("offline_init"), quoted(root()));
  // Surrounding blanks are cut before the name becomes a directory. A name of blanks alone is
  // therefore empty and refused by the command, while an absent key is refused earlier, by the
  // argument reading, with a different text.
  EXPECT_EQ(call("offline_set_current_user", {{"username", "  bob  "}}), quoted(root() / "users" / "bob"));
  EXPECT_EQ(call("offline_set_current_user", {{"username", "   "}}),
            "ERR:offline_set_current_user: username is empty");
  EXPECT_EQ(call("offline_set_current_user", json::object()),
            "ERR:invalid args `username` for command `offline_set_current_user`: command offline_set_current_user "
            "missing required key username");
  EXPECT_EQ(call("offline_clear_current_user"), "null");
  // Clearing with no user set is no error. The root outlives the user: the outbox command below
  // complains about the user, not about init.
  EXPECT_EQ(call("offline_clear_current_user"), "null");
  EXPECT_EQ(call("offline_outbox_counts"), std::string("ERR:") + kNoUser);
}

TEST_F(OfflineCommandsTest, BlobCommands) {
  ASSERT_EQ(call("offline_init"), quoted(root()));
  // The digest serves as the blob's id: put replies with it, and exists, get and delete take it as
  // sha.
  const std::string hello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_EQ(call("offline_blob_stats"), R"({"count":0,"bytes":0})");
  EXPECT_EQ(call("offline_blob_put_base64", {{"dataB64", "aGVsbG8="}}), "\"" + hello + "\"");
  EXPECT_EQ(call("offline_blob_exists", {{"sha", hello}}), "true");
  EXPECT_EQ(call("offline_blob_get_base64", {{"sha", hello}}), "\"aGVsbG8=\"");
  EXPECT_EQ(call("offline_blob_stats"), R"({"count":1,"bytes":5})");
  EXPECT_EQ(call("offline_blob_delete", {{"sha", hello}}), "true");
  // The delete reply tells whether there was something to delete, so repeating it gives false and
  // not an error.
  EXPECT_EQ(call("offline_blob_delete", {{"sha", hello}}), "false");
  EXPECT_EQ(call("offline_blob_exists", {{"sha", hello}}), "false");
  // A well-formed digest without a blob gives null, whereas a malformed one is an error. Callers
  // have to handle the two cases separately.
  EXPECT_EQ(call("offline_blob_get_base64", {{"sha", hello}}), "null");
  EXPECT_EQ(call("offline_blob_get_base64", {{"sha", "abc"}}), "ERR:invalid sha256: abc");
  // This is the accepted input from above without its final equals sign; the padding is required.
  EXPECT_EQ(call("offline_blob_put_base64", {{"dataB64", "aGVsbG8"}}), "ERR:base64: Invalid padding");
  // The blob store needs no current user.
  EXPECT_EQ(call("offline_outbox_counts"), std::string("ERR:") + kNoUser);
}

TEST_F(OfflineCommandsTest, OutboxRoundTrip) {
  sign_in();
  EXPECT_EQ(call("offline_outbox_pending", {{"limit", 10}}), "[]");
  EXPECT_EQ(call("offline_outbox_all", {{"limit", 10}}), "[]");
  EXPECT_EQ(call("offline_outbox_counts"), R"({"pending":0,"inflight":0,"failed":0,"conflict":0,"done":0})");

  // argsJson travels as a string that contains JSON, not as a nested object, and comes back
  // unchanged in args_json. Leaving out baseTs gives a null base_ts.
  EXPECT_EQ(call("offline_outbox_enqueue",
                 {{"accountId", "acc"}, {"kind", "move"}, {"target", "INBOX/7"}, {"argsJson", R"({"to":"Trash"})"}}),
            "1");
  EXPECT_EQ(call("offline_outbox_enqueue", {{"accountId", "acc"},
                                            {"kind", "flag"},
                                            {"target", "INBOX/8"},
                                            {"argsJson", "{}"},
                                            {"baseTs", 1234}}),
            "2");
  // These rows carry clock times, so the reply is parsed and checked field by field instead of
  // being compared as a whole text.
  json pending = json::parse(call("offline_outbox_pending", {{"limit", 10}}));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["id"], 1);
  EXPECT_EQ(pending[0]["args_json"], R"({"to":"Trash"})");
  EXPECT_TRUE(pending[0]["base_ts"].is_null());
  EXPECT_EQ(pending[1]["base_ts"], 1234);
  // Equal times mean that a new row is due from the moment it is queued.
  EXPECT_EQ(pending[0]["next_attempt_at"], pending[0]["ts"]);

  EXPECT_EQ(call("offline_outbox_mark_inflight", {{"id", 1}}), "null");
  // Claiming a row that is already in flight also replies null. The reply does not tell a caller
  // whether its own claim took effect.
  EXPECT_EQ(call("offline_outbox_mark_inflight", {{"id", 1}}), "null");
  EXPECT_EQ(call("offline_outbox_mark_failed", {{"id", 2}, {"lastError", "500"}}), "null");
  EXPECT_EQ(call("offline_outbox_counts"), R"({"pending":0,"inflight":1,"failed":1,"conflict":0,"done":0})");
  EXPECT_EQ(call("offline_outbox_mark_conflict", {{"id", 2}, {"lastError", "changed"}}), "null");
  // Takes row 2 from conflict back to pending. A next attempt at 0 is long past, so the row is due
  // at once, and the null clears the error text.
  EXPECT_EQ(call("offline_outbox_mark_pending", {{"id", 2}, {"nextAttemptAt", 0}, {"lastError", nullptr}}), "null");
  EXPECT_EQ(call("offline_outbox_mark_done", {{"id", 1}}), "null");
  EXPECT_EQ(call("offline_outbox_counts"), R"({"pending":1,"inflight":0,"failed":0,"conflict":0,"done":1})");
  json all = json::parse(call("offline_outbox_all", {{"limit", 10}}));
  // Row 1 is done and this list leaves done rows out, so row 2 remains. Its attempts are 0 because
  // it was never marked in flight; failing or conflicting does not count as an attempt.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["attempts"], 0);
  EXPECT_TRUE(all[0]["last_error"].is_null());

  // A negative age moves the cut-off one second into the future, so the row finished a moment ago
  // already counts as old enough.
  EXPECT_EQ(call("offline_outbox_purge_done", {{"olderThanMs", -1000}}), "1");
  EXPECT_EQ(call("offline_outbox_delete", {{"id", 2}}), "true");
  EXPECT_EQ(call("offline_outbox_delete", {{"id", 2}}), "false");
  // The table is empty by now, since row 1 was purged and row 2 deleted, yet the next id is 3. An
  // empty argsJson is accepted too.
  EXPECT_EQ(call("offline_outbox_enqueue", {{"accountId", "a"}, {"kind", "k"}, {"target", "t"}, {"argsJson", ""}}),
            "3");
}

TEST_F(OfflineCommandsTest, OutboxArgumentsAreReadBeforeTheDatabase) {
  // No current user: an argument error still wins.
  EXPECT_EQ(call("offline_outbox_pending", json::object()),
            "ERR:invalid args `limit` for command `offline_outbox_pending`: command offline_outbox_pending missing "
            "required key limit");
  EXPECT_EQ(call("offline_outbox_mark_failed", {{"id", 1}}),
            "ERR:invalid args `lastError` for command `offline_outbox_mark_failed`: command "
            "offline_outbox_mark_failed missing required key lastError");
  // Each entry has all its required arguments, so the one thing left to fail is the user.
  // mark_pending goes without lastError and still gets that far: the key is optional there but
  // required for mark_failed.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"offline_outbox_enqueue", {{"accountId", "a"}, {"kind", "k"}, {"target", "t"}, {"argsJson", "{}"}}},
           {"offline_outbox_pending", {{"limit", 1}}},
           {"offline_outbox_all", {{"limit", 1}}},
           {"offline_outbox_mark_inflight", {{"id", 1}}},
           {"offline_outbox_mark_done", {{"id", 1}}},
           {"offline_outbox_mark_pending", {{"id", 1}, {"nextAttemptAt", 1}}},
           {"offline_outbox_mark_failed", {{"id", 1}, {"lastError", "e"}}},
           {"offline_outbox_mark_conflict", {{"id", 1}, {"lastError", "e"}}},
           {"offline_outbox_delete", {{"id", 1}}},
           {"offline_outbox_purge_done", {{"olderThanMs", 1}}},
           {"offline_outbox_counts", json::object()},
       }) {
    EXPECT_EQ(call(name, args), std::string("ERR:") + kNoUser) << name;
  }
}

TEST_F(OfflineCommandsTest, InventoryReply) {
  ASSERT_EQ(call("offline_init"), quoted(root()));
  // Without a user both database sizes are reported as 0 instead of an error. The full text is
  // compared, which also fixes the order of the keys.
  EXPECT_EQ(call("offline_inventory"), R"({"root":)" + quoted(root()) +
                                           R"(,"bodies_db_bytes":0,"outbox_db_bytes":0,"blobs_bytes":0,)"
                                           R"("blobs_count":0,"total_bytes":0})");
  sign_in();
  json inv = json::parse(call("offline_inventory"));
  // Signing in is enough to put a bodies database on disk. The outbox one stays at 0 because no
  // outbox command has run yet, so the total equals the bodies size.
  EXPECT_GT(inv["bodies_db_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(inv["outbox_db_bytes"], 0);
  EXPECT_EQ(inv["total_bytes"], inv["bodies_db_bytes"]);
}

}  // namespace
}  // namespace velto::commands
