// velto-invoke end to end: start-up under a throwaway home, requests through
// the real dispatcher, one reply line per request, exit at end of input.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/account_row.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

// Checks the request and reply protocol of a child process, mostly by comparing error texts
// exactly. The fixture starts a child for each test, and error_of() turns one call into a
// comparable string. Tests of raw lines or of end of input send without waiting, close the input,
// and then look through the replies that wait_exit collected. The restore test builds its own home
// and driver, because its account must be stored before the child starts. The last test exercises
// the reply splitter alone, without a child.
class InvokeTest : public ::testing::Test {
 protected:
  TempHome home_;
  InvokeDriver driver_{VELTO_INVOKE_PROGRAM, home_};

  void SetUp() override { ASSERT_TRUE(driver_.started()); }

  std::string error_of(std::string_view cmd, const json& args) {
    auto reply = driver_.call(cmd, args);
    if (!reply) return "<no reply>";
    if (reply->ok) return "<ok " + reply->ok_text + ">";
    return reply->err;
  }
};

TEST_F(InvokeTest, UnknownCommandNamesAreNotFound) {
  // Names are matched with case: the lower-case form is a known command in the tests below.
  EXPECT_EQ(error_of("IMAP_LIST_MESSAGES", json::object()), "Command IMAP_LIST_MESSAGES not found");
  // The trailing space is not trimmed, which is why the expected text has two spaces before "not
  // found".
  EXPECT_EQ(error_of("imap_list_messages ", json::object()), "Command imap_list_messages  not found");
}

// One refused request: name labels a failure, args is the whole argument object, and expected is
// the full error text. The command is chosen by the loop that uses the case.
struct ArgCase {
  const char* name;
  json args;
  const char* expected;
};

TEST_F(InvokeTest, ListMessagesArgumentsAreRefusedWithTheirTexts) {
  // The limit must fit 32 unsigned bits: 4294967296 is one more than the largest value,
  // 4294967295. Range errors read "invalid value", while a fraction is an "invalid type".
  const ArgCase cases[] = {
      {"no_account", {{"mailbox", "INBOX"}},
       "invalid args `accountId` for command `imap_list_messages`: command imap_list_messages missing required key "
       "accountId"},
      {"limit_too_big", {{"accountId", "a"}, {"mailbox", "INBOX"}, {"limit", 4294967296ull}},
       "invalid args `limit` for command `imap_list_messages`: invalid value: integer `4294967296`, expected u32"},
      {"limit_negative", {{"accountId", "a"}, {"mailbox", "INBOX"}, {"limit", -1}},
       "invalid args `limit` for command `imap_list_messages`: invalid value: integer `-1`, expected u32"},
      {"limit_fraction", {{"accountId", "a"}, {"mailbox", "INBOX"}, {"limit", 2.5}},
       "invalid args `limit` for command `imap_list_messages`: invalid type: floating point `2.5`, expected u32"},
  };
  for (const ArgCase& c : cases) EXPECT_EQ(error_of("imap_list_messages", c.args), c.expected) << c.name;
}

TEST_F(InvokeTest, AccountBoundCommandsRefuseAnUnknownAccount) {
  // Valid arguments (limit absent or null) get as far as the account lookup.
  EXPECT_EQ(error_of("imap_list_messages", {{"accountId", "nobody"}, {"mailbox", "INBOX"}}), "account not found");
  // A null limit counts as absent. It is not refused as a wrong type.
  EXPECT_EQ(error_of("imap_list_messages", {{"accountId", "nobody"}, {"mailbox", "INBOX"}, {"limit", nullptr}}),
            "account not found");
  EXPECT_EQ(error_of("imap_list_messages", {{"accountId", "nobody"}, {"mailbox", "INBOX"}, {"limit", 50}}),
            "account not found");
  EXPECT_EQ(error_of("imap_list_mailboxes", {{"accountId", "nobody"}}), "account not found");
  // Reaching the account error shows that this argument set was accepted.
  EXPECT_EQ(error_of("imap_delete_messages_batch", {{"accountId", "nobody"}, {"mailbox", "m"}, {"uids", {"1"}}}),
            "account not found");
  EXPECT_EQ(error_of("caldav_get_calendars", {{"accountId", "nobody"}}), "account not found");
}

TEST_F(InvokeTest, RecordAndObjectArgumentsAreCheckedBeforeTheAccountLookup) {
  // The account does not exist in these cases either, so an argument error in place of "account
  // not found" proves which check runs first.
  const ArgCase cases[] = {
      {"event_missing_uid", {{"accountId", "nobody"}, {"calendarId", "c"}, {"event", json::object()}},
       "invalid args `event` for command `caldav_create_event`: missing field `uid`"},
      {"event_as_text", {{"accountId", "nobody"}, {"calendarId", "c"}, {"event", "x"}},
       "invalid args `event` for command `caldav_create_event`: invalid type: string \"x\", expected struct "
       "CalendarEvent"},
  };
  for (const ArgCase& c : cases) EXPECT_EQ(error_of("caldav_create_event", c.args), c.expected) << c.name;
  EXPECT_EQ(error_of("imap_update_account", {{"accountId", "nobody"}, {"config", nullptr}}),
            "invalid args `config` for command `imap_update_account`: invalid type: null, expected a map");
  // An empty object is a valid config, so this request gets past the arguments and fails at the
  // lookup.
  EXPECT_EQ(error_of("imap_update_account", {{"accountId", "nobody"}, {"config", json::object()}}),
            "account not found");
}

TEST_F(InvokeTest, RepliesCarryTheirIdsAndBadLinesAreAnswered) {
  // Raw lines bypass send(), which could not produce a text id, a missing cmd or broken JSON.
  driver_.send_line(R"({"id":"text-id","cmd":"NOPE"})");
  driver_.send_line(R"(not json)");
  driver_.send_line(R"({"id":7})");
  // Null args are accepted for a command that takes none.
  driver_.send_line(R"({"id":8,"cmd":"get_simulate_offline","args":null})");
  driver_.close_input();
  // No reply has been read yet. wait_exit reads the output to its end and files each reply under
  // its id.
  ASSERT_EQ(driver_.wait_exit(), 0);
  const auto& replies = driver_.unclaimed();
  // Keys are the id's JSON text, so a string id keeps its quotes, while the number 7 is plain 7.
  ASSERT_EQ(replies.count("\"text-id\""), 1u);
  EXPECT_EQ(replies.at("\"text-id\"").err, "Command NOPE not found");
  // A line that cannot be parsed has no id to return, so its answer carries null. The child goes
  // on to serve the lines after it.
  ASSERT_EQ(replies.count("null"), 1u);
  EXPECT_TRUE(replies.at("null").err.starts_with("velto-invoke: request is not JSON")) << replies.at("null").err;
  ASSERT_EQ(replies.count("7"), 1u);
  EXPECT_EQ(replies.at("7").err, "velto-invoke: a request needs \"cmd\" as a string");
  ASSERT_EQ(replies.count("8"), 1u);
  EXPECT_EQ(replies.at("8").ok_text, "false");
  // Even the answer to the broken line has the normal reply form.
  EXPECT_TRUE(driver_.malformed().empty());
}

TEST_F(InvokeTest, EndOfInputWaitsForEveryReply) {
  std::set<std::string> ids;
  std::set<std::string> hides;
  for (int i = 0; i < 20; ++i) {
    // The driver numbers requests from 1, so the list requests get the odd ids 1 to 39 and the
    // hide requests the even ids 2 to 40.
    ids.insert(std::to_string(driver_.send("imap_list_messages", {{"accountId", "x"}, {"mailbox", "INBOX"}})));
    const std::string hide = std::to_string(driver_.send("window_hide"));
    ids.insert(hide);
    hides.insert(hide);
  }
  // Input ends while replies may still be outstanding. The child must answer all 40 before it
  // exits.
  driver_.close_input();
  ASSERT_EQ(driver_.wait_exit(), 0);
  std::set<std::string> answered;
  // Replies are matched by id, so they may arrive in any order.
  for (const auto& [id, reply] : driver_.unclaimed()) {
    answered.insert(id);
    if (hides.contains(id)) {
      EXPECT_EQ(reply.ok_text, "null") << reply.raw;
    } else {
      EXPECT_EQ(reply.err, "account not found") << reply.raw;
    }
  }
  // Comparing the whole sets catches a request without an answer as well as an answer with an
  // unknown id.
  EXPECT_EQ(answered, ids);
  EXPECT_TRUE(driver_.malformed().empty());
}

TEST_F(InvokeTest, OkRepliesAreWrittenAsTheCommandWroteThem) {
  // Start-up set the offline root under the throwaway home.
  auto root = driver_.call("offline_root_path");
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->ok) << root->err;
  // The reply is JSON text, so the expected path is dumped to get the same quotes and escapes.
  EXPECT_EQ(root->ok_text, json((home_.data() / "com.morvask-software.velto-offline" / "offline").string()).dump());
  // A reply written straight as text keeps its own key order.
  auto stats = driver_.call("offline_blob_stats");
  ASSERT_TRUE(stats);
  ASSERT_TRUE(stats->ok) << stats->err;
  // Parsing and dumping this with nlohmann's default object would sort the keys and put bytes
  // before count, so this order shows that the text was left alone.
  EXPECT_EQ(stats->ok_text, R"({"count":0,"bytes":0})");
}

TEST_F(InvokeTest, StartUpWritesTheFirstLogLine) {
  // Any reply means start-up has finished.
  ASSERT_TRUE(driver_.call("get_simulate_offline").has_value());
  // The child is still running, so the line must have reached the file by the time of its first
  // reply.
  std::ifstream log(home_.cache() / "velto-offline" / "tmp" / "velto-all-webview.log");
  std::string first;
  ASSERT_TRUE(std::getline(log, first));
  // Just the end of the line is compared. Whatever stands before the tag is left open.
  EXPECT_TRUE(first.ends_with("[SYSTEM] velto-all Desktop starting")) << first;
}

// Uses no fixture, since InvokeTest would start its child before the account row could be written.
TEST(InvokeStartUp, StoredAccountsAreRestoredIntoTheSharedState) {
  TempHome home;
  records::AccountConfig config;
  config.id = "stored-1";
  config.name = "Stored";
  config.email = "stored@example.org";
  config.imap_host = "127.0.0.1";
  config.imap_port = 1;  // nothing listens there
  config.username = "stored";
  // Must come before the driver is built, because stored accounts are loaded at start-up.
  ASSERT_TRUE(store_account_row(home, config));

  InvokeDriver driver(VELTO_INVOKE_PROGRAM, home);
  ASSERT_TRUE(driver.started());
  auto known = driver.call("imap_list_mailboxes", {{"accountId", "stored-1"}});
  ASSERT_TRUE(known);
  // Past the account lookup: the account is in the map, and its server is tried.
  EXPECT_EQ(known->err, "IMAP connect: Connection refused");
  // The counterpart: an id that was not stored still fails at the lookup.
  auto unknown = driver.call("imap_list_mailboxes", {{"accountId", "stored-2"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->err, "account not found");

  std::ifstream log(home.cache() / "velto-offline" / "tmp" / "velto-all-webview.log");
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find("[BRIDGE] Loaded 1 saved accounts\n"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("[BRIDGE]   Restoring: Stored (stored@example.org)\n"), std::string::npos) << all.str();
}

TEST(InvokeReplyLines, SplitKeepsTheValueByteForByte) {
  // The value runs from after the ok tag to just before the line's last brace, so the brace inside
  // the string "}" does not end it early. Key z also stays ahead of a.
  auto r = InvokeDriver::parse_reply(R"({"id":3,"ok":{"z":1,"a":"}"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "3");
  EXPECT_TRUE(r->second.ok);
  EXPECT_EQ(r->second.ok_text, R"({"z":1,"a":"}"})");
  // The id contains an escaped ok tag. Its backslashes keep it from matching the real tag, so the
  // split happens at err and the id comes back whole.
  auto e = InvokeDriver::parse_reply(R"({"id":"a,\"ok\":","err":"x \"y\""})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, R"("a,\"ok\":")");
  // Unlike ok_text, the error is decoded, so its escaped quotes become plain ones.
  EXPECT_EQ(e->second.err, "x \"y\"");
}

}  // namespace
}  // namespace velto::test
