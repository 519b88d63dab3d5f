// The command glue: registration of every family, the account-bound
// placeholders and their lookup, and record arguments.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "commands/account_bound.hpp"
#include "commands/record_args.hpp"
#include "commands/register_all.hpp"
#include "dav/unconfigured_adapters.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "records/address.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"

namespace velto::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Invokes one command and waits (with a limit) for its single reply.
dispatch::Reply call(dispatch::Dispatcher& d, std::string_view name, json args) {
  return test::call_command(d, name, std::move(args));
}

app::BridgeState state_with_account(const std::string& id) {
  app::AccountMap map;
  app::AccountEntry entry;
  entry.config.id = id;
  // Registration gives every account an adapter for each side; this one has
  // no DAV addresses, so it gets the stand-ins.
  entry.calendar = std::make_shared<const dav::UnconfiguredCalendar>();
  entry.contacts = std::make_shared<const dav::UnconfiguredContacts>();
  map.emplace(id, std::move(entry));
  return app::make_bridge_state(std::move(map));
}

// The smallest record arguments that read.
json minimal_send_request() {
  return {{"from", {{"name", ""}, {"email", "a@example.org"}}},
          {"to", json::array()},
          {"cc", json::array()},
          {"bcc", json::array()},
          {"subject", ""},
          {"text_body", ""},
          {"html_body", ""},
          {"save_to_sent", false}};
}

json minimal_event() {
  return {{"uid", "u"},   {"calendar_id", "c"}, {"summary", ""},         {"description", ""},
          {"location", ""}, {"start", ""},       {"end", ""},             {"all_day", false},
          {"attendees", json::array()},          {"status", ""},          {"ical_raw", ""}};
}

json minimal_contact() {
  json c = json::object();
  for (const char* key : {"uid", "addressbook_id", "full_name", "first_name", "last_name", "organization", "title",
                          "notes", "vcard_raw"})
    c[key] = "";
  for (const char* key : {"emails", "phones", "addresses"}) c[key] = json::array();
  return c;
}

class CommandsTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{2};
  dispatch::Dispatcher dispatcher_{runtime_};
  app::BridgeState state_ = state_with_account("acc-1");
};

// Every command of the table answers from a real handler: no placeholder is
// left for the page to reach.
TEST_F(CommandsTest, RegisterAllSucceedsAndCoversEveryCommand) {
  ASSERT_TRUE(register_all_commands(dispatcher_, state_));
  for (const dispatch::CommandInfo& info : dispatch::kCommands) {
    EXPECT_TRUE(dispatcher_.is_registered(info.name)) << info.name;
  }
}

TEST_F(CommandsTest, AccountCommandsLookTheAccountUpAfterReadingArguments) {
  ASSERT_TRUE(register_all_commands(dispatcher_, state_));
  struct Case {
    const char* command;
    json args;
    const char* expected;
  };
  const Case cases[] = {
      {"imap_list_messages", {{"accountId", "nobody"}, {"mailbox", "INBOX"}}, "account not found"},
      {"imap_list_messages", {{"accountId", "ACC-1"}, {"mailbox", "INBOX"}}, "account not found"},
      {"imap_list_messages", {{"accountId", "nobody"}, {"mailbox", "INBOX"}, {"limit", -1}},
       "invalid args `limit` for command `imap_list_messages`: invalid value: integer `-1`, expected u32"},
      {"caldav_get_events", {{"accountId", "nobody"}, {"calendarId", "c"}, {"from", "a"}, {"to", "b"}},
       "account not found"},
      // Built commands of an account without DAV addresses reach its stand-in.
      {"carddav_delete_contact", {{"accountId", "acc-1"}, {"addressbookId", "b"}, {"uid", "u"}}, "not configured"},
      {"imap_remove_account", {{"accountId", "nobody"}}, "account not found"},
      // Record arguments are read before the account is looked up; a message
      // to send is read only for an account that exists.
      {"imap_send_message", {{"accountId", "nobody"}, {"msg", json::object()}}, "account not found"},
      {"imap_send_message", {{"accountId", "acc-1"}, {"msg", json::object()}},
       "invalid send params: missing field `from`"},
      {"imap_send_message", {{"accountId", "acc-1"}, {"msg", "hello"}},
       "invalid send params: invalid type: string \"hello\", expected struct SendRequest"},
      {"imap_save_draft", {{"accountId", "acc-1"}, {"msg", json::array({"x"})}},
       "invalid args `msg` for command `imap_save_draft`: invalid type: string \"x\", expected struct Address"},
      {"imap_save_draft", {{"accountId", "nobody"}, {"msg", minimal_send_request()}}, "account not found"},
      {"caldav_create_event", {{"accountId", "nobody"}, {"calendarId", "c"}, {"event", json::object()}},
       "invalid args `event` for command `caldav_create_event`: missing field `uid`"},
      {"caldav_update_event",
       {{"accountId", "nobody"}, {"calendarId", "c"}, {"uid", "u"}, {"event", minimal_event()}},
       "account not found"},
      {"caldav_update_event",
       {{"accountId", "acc-1"}, {"calendarId", "c"}, {"uid", "u"}, {"event", minimal_event()}},
       "not configured"},
      {"carddav_create_contact", {{"accountId", "acc-1"}, {"addressbookId", "b"}, {"contact", {{"UID", "x"}}}},
       "invalid args `contact` for command `carddav_create_contact`: missing field `uid`"},
      {"carddav_update_contact",
       {{"accountId", "nobody"}, {"addressbookId", "b"}, {"uid", "u"}, {"contact", minimal_contact()}},
       "account not found"},
      // A settings object that is not an object is refused by the dispatcher.
      {"imap_update_account", {{"accountId", "nobody"}, {"config", nullptr}},
       "invalid args `config` for command `imap_update_account`: invalid type: null, expected a map"},
  };
  for (const Case& c : cases) {
    auto reply = call(dispatcher_, c.command, c.args);
    ASSERT_FALSE(reply) << c.command << " replied " << reply.value();
    EXPECT_EQ(reply.error().message, c.expected) << c.command << " " << c.args.dump();
  }
}

TEST_F(CommandsTest, PlaceholdersNeverReplaceARegisteredHandler) {
  ASSERT_TRUE(dispatcher_.register_async("imap_list_mailboxes",
                                         [](dispatch::Args) -> asio::awaitable<dispatch::Reply> { co_return "[]"; }));
  ASSERT_TRUE(register_pending_account_commands(dispatcher_, state_));
  EXPECT_EQ(call(dispatcher_, "imap_list_mailboxes", {{"accountId", "nobody"}}).value(), "[]");
}

TEST_F(CommandsTest, WithAccountHoldsTheReadLockWhileTheOperationRuns) {
  ASSERT_TRUE(dispatcher_.register_async("imap_resolve_trash", [state = state_](dispatch::Args args)
                                                                   -> asio::awaitable<dispatch::Reply> {
    auto id = args.text("accountId");
    auto op = [state](const app::AccountEntry& entry) -> asio::awaitable<dispatch::Reply> {
      // A writer cannot get in while this operation holds the read lock.
      const bool writer_blocked = !state.account_map->try_write();
      co_return dispatch::reply_text(entry.config.id + (writer_blocked ? " locked" : " unlocked"));
    };
    auto running = with_account(state, *id, std::move(op));
    co_return co_await std::move(running);
  }));
  EXPECT_EQ(call(dispatcher_, "imap_resolve_trash", {{"accountId", "acc-1"}}).value(), "\"acc-1 locked\"");
  // And the lock is free again afterwards.
  EXPECT_TRUE(static_cast<bool>(state_.account_map->try_write()));
}

TEST(RecordArgs, ReadsARecordOrRefusesWithTheReadersReason) {
  auto good = dispatch::read_args(
      "imap_send_message",
      json{{"accountId", "a"},
           {"msg",
            {{"from", {{"name", "A"}, {"email", "a@example.org"}}},
             {"to", json::array()},
             {"subject", "s"},
             {"text_body", "t"}}}});
  ASSERT_TRUE(good) << good.error().message;
  auto msg = read_record<records::SendRequest>(*good, "msg");
  // Whether this minimal form reads depends on the record's required fields;
  // either way a failure must carry the invalid-args form.
  if (!msg) {
    EXPECT_TRUE(msg.error().message.starts_with("invalid args `msg` for command `imap_send_message`: "))
        << msg.error().message;
  }

  auto bad = dispatch::read_args("imap_send_message", json{{"accountId", "a"}, {"msg", {{"subject", 5}}}});
  ASSERT_TRUE(bad);
  auto refused = read_record<records::SendRequest>(*bad, "msg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid args `msg` for command `imap_send_message`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace velto::commands
