// Changing messages end to end: velto-invoke against the real Dovecot with an
// account on the test user, and a second client of the test's own that
// checks what the server holds afterwards (flags, mailboxes, internal dates)
// and plays the other program that marks messages \Deleted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "integration/mail_change/change_client.hpp"
#include "mail/account_cache.hpp"
#include "records/account.hpp"
#include "support/account_row.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

constexpr const char* kAccount = "dvc";
constexpr const char* kDeadAccount = "dead";  // a port where nothing listens

class ChangeInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facts = dovecot_facts();
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    facts_ = *facts;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    marker_ = fmt::format("chg{}x{}x{}", ::getpid(), test,
                          std::chrono::system_clock::now().time_since_epoch().count());
    mailbox_ = fmt::format("chg-{}-{}", ::getpid(), test);
    target_ = mailbox_ + "-to";
    ASSERT_TRUE(store_account_row(home_, account(kAccount, facts_.port)));
    ASSERT_TRUE(store_account_row(home_, account(kDeadAccount, 1)));
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  records::AccountConfig account(const char* id, std::uint16_t port) const {
    records::AccountConfig c;
    c.id = id;
    c.name = "Dovecot";
    c.email = "user@example.org";
    c.imap_host = facts_.host;
    c.imap_port = port;
    c.username = facts_.user;
    c.password = facts_.password;
    return c;
  }

  // A small message that a TEXT search for the test's marker finds.
  std::string message(int n, std::string_view date = "Tue, 05 Mar 2024 14:07:31 +0100") const {
    return fmt::format(
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: {} {}\r\nDate: {}\r\n"
        "Message-ID: <{}.{}@example.org>\r\n\r\nbody {}\r\n",
        marker_, n, date, marker_, n, marker_);
  }

  // Creates the test's mailbox holding `count` messages, and its empty target.
  std::vector<std::string> fill(int count) {
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) messages.push_back(message(i));
    auto uids = fill_mailbox(facts_, mailbox_, messages, true);
    EXPECT_TRUE(uids.has_value()) << uids.error().message;
    auto target = fill_mailbox(facts_, target_, {}, true);
    EXPECT_TRUE(target.has_value()) << target.error().message;
    std::vector<std::string> out;
    for (std::uint32_t uid : uids.value_or(std::vector<std::uint32_t>{})) out.push_back(std::to_string(uid));
    return out;
  }

  InvokeDriver::Reply call(std::string_view cmd, json args) {
    if (!args.contains("accountId")) args["accountId"] = kAccount;
    auto reply = driver_->call(cmd, args, std::chrono::milliseconds(60'000));
    if (!reply) {
      InvokeDriver::Reply none;
      none.err = "<no reply>";
      return none;
    }
    return *reply;
  }

  static std::string outcome(const InvokeDriver::Reply& r) { return r.ok ? r.ok_text : "error: " + r.err; }

  std::vector<std::uint32_t> uids_in(const std::string& mailbox) {
    auto held = held_messages(facts_, mailbox);
    EXPECT_TRUE(held.has_value()) << held.error().message;
    return uids_of(held.value_or(std::vector<HeldMessage>{}));
  }

  std::string imap_log() const {
    std::ifstream in(home_.cache() / "velto-offline" / "tmp" / "velto-all-imap.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  DovecotFacts facts_;
  std::string marker_;
  std::string mailbox_;
  std::string target_;
  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

// The flags in order, without \Recent (the session-bound mark of the first
// client to see a new message).
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::erase(v, "\\Recent");
  std::sort(v.begin(), v.end());
  return v;
}

// The flag list replaces the whole set: bare names become system flags, other
// texts are keywords as written, an empty list clears; the batch form does the
// same to every listed message and leaves the others alone.
TEST_F(ChangeInvoke, FlagsAreReplacedExactly) {
  const auto uids = fill(3);
  ASSERT_EQ(uids.size(), 3u);
  struct Case {
    const char* label;
    json flags;
    std::vector<std::string> held;
  };
  const Case cases[] = {
      {"Seen with a keyword", {"Seen", "$Label1"}, {"$Label1", "\\Seen"}},
      {"the lower-case word is a keyword", {"seen", "\\Flagged"}, {"\\Flagged", "seen"}},
      {"an empty list clears", json::array(), {}},
  };
  for (const Case& c : cases) {
    auto r = call("imap_set_flags", {{"mailbox", mailbox_}, {"uid", uids[0]}, {"flags", c.flags}});
    EXPECT_EQ(outcome(r), "null") << c.label;
    auto flags = server_flags(facts_, mailbox_, static_cast<std::uint32_t>(std::stoul(uids[0])));
    ASSERT_TRUE(flags.has_value()) << flags.error().message;
    EXPECT_EQ(sorted(*flags), c.held) << c.label;
  }

  auto r = call("imap_set_flags_batch",
                {{"mailbox", mailbox_}, {"uids", {uids[2], uids[1]}}, {"flags", {"Answered", "Draft"}}});
  EXPECT_EQ(outcome(r), "null");
  auto held = held_messages(facts_, mailbox_);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  ASSERT_EQ(held->size(), 3u);
  EXPECT_EQ(sorted((*held)[0].flags), std::vector<std::string>{});
  EXPECT_EQ(sorted((*held)[1].flags), (std::vector<std::string>{"\\Answered", "\\Draft"}));
  EXPECT_EQ(sorted((*held)[2].flags), (std::vector<std::string>{"\\Answered", "\\Draft"}));
}

// A copy leaves the originals; a move leaves the source, lands in the target,
// logs its line and drops only the UIDs it could read as numbers from the
// account cache (a range moves on the server but names no cache row).
TEST_F(ChangeInvoke, CopyKeepsOriginalsMoveLeavesTheSourceAndCleansTheCache) {
  const auto uids = fill(4);
  ASSERT_EQ(uids.size(), 4u);

  auto copied = call("imap_copy_messages_batch", {{"mailbox", mailbox_}, {"uids", {uids[0], uids[1]}}, {"target", target_}});
  EXPECT_EQ(outcome(copied), "null");
  EXPECT_EQ(uids_in(mailbox_).size(), 4u);
  EXPECT_EQ(uids_in(target_).size(), 2u);

  // The rows a listing would have left for the source mailbox (the start-up
  // indexing may have written them already).
  home_.apply();
  {
    auto conn = mail::open_mail_cache(kAccount);
    ASSERT_TRUE(conn);
    for (const std::string& uid : uids) {
      auto insert = conn->prepare("INSERT OR IGNORE INTO messages (mailbox, uid) VALUES (?1, ?2)");
      ASSERT_TRUE(insert);
      insert->bind(1, mailbox_).bind(2, static_cast<std::int64_t>(std::stoll(uid)));
      ASSERT_TRUE(insert->step());
    }
  }
  auto cached = [&] {
    std::vector<std::string> rows;
    auto conn = mail::open_mail_cache(kAccount);
    if (!conn) return rows;
    auto stmt = conn->prepare("SELECT uid FROM messages WHERE mailbox = ?1 ORDER BY uid");
    if (!stmt) return rows;
    stmt->bind(1, mailbox_);
    while (stmt->step().value_or(false)) rows.push_back(std::to_string(stmt->column_int64(0)));
    return rows;
  };

  auto moved = call("imap_move_messages_batch", {{"mailbox", mailbox_}, {"uids", {uids[0], uids[1]}}, {"target", target_}});
  EXPECT_EQ(outcome(moved), "null");
  const auto u = [&](int i) { return static_cast<std::uint32_t>(std::stoul(uids[static_cast<std::size_t>(i)])); };
  EXPECT_EQ(uids_in(mailbox_), (std::vector<std::uint32_t>{u(2), u(3)}));
  EXPECT_EQ(uids_in(target_).size(), 4u);
  EXPECT_NE(imap_log().find(fmt::format("[move_batch] uid_mv OK 2 uids {} -> {} (SELECT ", mailbox_, target_)),
            std::string::npos)
      << imap_log();
  EXPECT_EQ(cached(), (std::vector<std::string>{uids[2], uids[3]}));

  auto range = call("imap_move_message", {{"mailbox", mailbox_}, {"uid", uids[2] + ":" + uids[3]}, {"target", target_}});
  EXPECT_EQ(outcome(range), "null");
  EXPECT_EQ(uids_in(mailbox_), std::vector<std::uint32_t>{});
  EXPECT_EQ(uids_in(target_).size(), 6u);
  EXPECT_EQ(cached(), (std::vector<std::string>{uids[2], uids[3]}));
}

// A delete moves to Trash. Inside Trash a delete is for good, and it removes
// only its own message: one that another session marked \Deleted stays.
TEST_F(ChangeInvoke, DeleteGoesToTrashAndInsideTrashOnlyOwnMessagesGo) {
  const auto uids = fill(2);
  ASSERT_EQ(uids.size(), 2u);
  auto r = call("imap_delete_messages_batch", {{"mailbox", mailbox_}, {"uids", {uids[0], uids[1]}}});
  EXPECT_EQ(outcome(r), "null");
  EXPECT_EQ(uids_in(mailbox_), std::vector<std::uint32_t>{});
  auto in_trash = held_messages(facts_, "Trash", marker_);
  ASSERT_TRUE(in_trash.has_value()) << in_trash.error().message;
  ASSERT_EQ(in_trash->size(), 2u);
  const std::uint32_t ours = (*in_trash)[0].uid;
  const std::uint32_t theirs = (*in_trash)[1].uid;

  ASSERT_TRUE(mark_deleted(facts_, "Trash", {theirs}).has_value());
  r = call("imap_delete_message", {{"mailbox", "Trash"}, {"uid", std::to_string(ours)}});
  EXPECT_EQ(outcome(r), "null");
  auto left = held_messages(facts_, "Trash", marker_);
  ASSERT_TRUE(left.has_value()) << left.error().message;
  ASSERT_EQ(uids_of(*left), std::vector<std::uint32_t>{theirs});
  EXPECT_EQ((*left)[0].flags, std::vector<std::string>{"\\Deleted"});
  EXPECT_TRUE(mark_deleted(facts_, "Trash", {theirs}, true).has_value());
}

// Both append commands store the message with its flags and with the
// internal date of its Date field (the server keeps that instant in UTC).
TEST_F(ChangeInvoke, AppendsCarryFlagsAndTheDateHeader) {
  fill(0);
  const std::string first = message(1, "Tue, 05 Mar 2024 14:07:31 +0100");
  const std::string second = message(2, "Wed, 31 Jan 2024 23:59:58 -0800");
  auto r = call("imap_append_message",
                {{"mailbox", mailbox_}, {"rawRfc822Base64", base64::encode(first)}, {"flags", {"Seen", "$Label1"}}});
  EXPECT_EQ(outcome(r), "null");
  r = call("imap_append_ephemeral", {{"host", facts_.host},
                                     {"port", facts_.port},
                                     {"username", facts_.user},
                                     {"password", facts_.password},
                                     {"mailbox", mailbox_},
                                     {"rawRfc822Base64", base64::encode(second, base64::Alphabet::url_safe, false)},
                                     {"flags", {"Flagged"}}});
  EXPECT_EQ(outcome(r), "null");

  auto held = held_messages(facts_, mailbox_);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ(sorted((*held)[0].flags), (std::vector<std::string>{"$Label1", "\\Seen"}));
  EXPECT_EQ((*held)[0].internal_date, "05-Mar-2024 13:07:31 +0000");
  EXPECT_EQ(sorted((*held)[1].flags), (std::vector<std::string>{"\\Flagged"}));
  EXPECT_EQ((*held)[1].internal_date, "01-Feb-2024 07:59:58 +0000");
  const std::string log = imap_log();
  EXPECT_NE(log.find(fmt::format("[ephemeral_append] {}:{} mailbox={}: OK", facts_.host, facts_.port, mailbox_)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(facts_.password), std::string::npos);
}

// Empty UID lists succeed without a connection (the account's port has no
// listener), and input that cannot be sent is refused before one is tried.
TEST_F(ChangeInvoke, EmptyListsAndBadInputNeedNoServer) {
  struct Case {
    const char* cmd;
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {"imap_set_flags_batch", {{"uids", json::array()}, {"flags", {"Seen"}}}, "null"},
      {"imap_copy_messages_batch", {{"uids", json::array()}, {"target", "X"}}, "null"},
      {"imap_move_messages_batch", {{"uids", json::array()}, {"target", "X"}}, "null"},
      {"imap_delete_messages_batch", {{"uids", json::array()}}, "null"},
      {"imap_delete_messages_batch", {{"uids", {"12", "x7"}}}, "error: validate: "},
      {"imap_set_flags", {{"uid", "1"}, {"flags", {"bad flag"}}}, "error: validate: "},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["accountId"] = kDeadAccount;
    args["mailbox"] = "INBOX";
    const std::string got = outcome(call(c.cmd, args));
    EXPECT_TRUE(got.starts_with(c.expected)) << c.cmd << " " << c.args.dump() << ": " << got;
  }
}

// The probe says whether a verified TLS login works: yes for the test user,
// no for a wrong password and for an address whose certificate names another
// host.
TEST_F(ChangeInvoke, ProbeAnswersWhetherTheLoginWorks) {
  struct Case {
    std::string host;
    std::string password;
    const char* expected;
  };
  const Case cases[] = {
      {facts_.host, facts_.password, "true"},
      {facts_.host, facts_.password + "-wrong", "false"},
      {facts_.other_address, facts_.password, "false"},
  };
  for (const Case& c : cases) {
    auto r = call("imap_probe_imaps",
                  {{"host", c.host}, {"port", facts_.port}, {"username", facts_.user}, {"password", c.password}});
    EXPECT_EQ(outcome(r), c.expected) << c.host << " " << c.password;
  }
}

}  // namespace
}  // namespace velto::test
