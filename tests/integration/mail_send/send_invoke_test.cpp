// imap_send_message and imap_save_draft through velto-invoke, exactly as the
// page calls them, against the SMTP sink and Dovecot.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "integration/mail_send/live_mail.hpp"
#include "support/account_row.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

// Calls the send and draft commands in a separate velto-invoke process and checks both the reply
// text and what arrived in the mailboxes. SetUp writes the account into the temporary home and
// only then starts the program on that same home, so the commands can name the account by this id.
// msg() supplies a valid request that tests send as it is or damage in one place, and call() gives
// back a reply even when none came.
constexpr const char* kAccount = "sender1";

class SendInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = dovecot_facts();
    ASSERT_TRUE(d) << d.error().message;
    dovecot_ = *d;
    auto s = smtp_sink_facts();
    ASSERT_TRUE(s) << s.error().message;
    sink_ = *s;
    records::AccountConfig c;
    c.id = kAccount;
    c.name = "Sender";
    // The address needs the domain, while the login below is the bare user name.
    c.email = dovecot_.user + "@" + sink_.local_domain;
    c.username = dovecot_.user;
    c.password = dovecot_.password;
    c.imap_host = dovecot_.host;
    c.imap_port = dovecot_.port;
    c.smtp_host = sink_.host;
    c.smtp_port = sink_.port;
    ASSERT_TRUE(store_account_row(home_, c));
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  // Silence for a minute becomes a reply with "<no reply>" as its error, so tests need no separate
  // case for a program that died or hangs.
  InvokeDriver::Reply call(std::string_view cmd, const json& args) {
    auto reply = driver_->call(cmd, args, std::chrono::milliseconds(60'000));
    if (!reply) {
      InvokeDriver::Reply none;
      none.err = "<no reply>";
      return none;
    }
    return *reply;
  }

  json msg(const std::string& marker, bool save_to_sent = false) const {
    // The recipients are built with json::array because nested braces around two strings would
    // become an object, {"Second": address}, instead of a list holding one name and address pair.
    return {{"from", {{"name", "Sender"}, {"email", dovecot_.user + "@" + sink_.local_domain}}},
            {"to", json::array({json::array({"Second", dovecot_.user2 + "@" + sink_.local_domain})})},
            {"cc", json::array()},
            {"bcc", json::array()},
            {"subject", marker},
            {"text_body", "hello"},
            {"html_body", ""},
            {"save_to_sent", save_to_sent}};
  }

  DovecotFacts dovecot_;
  SmtpSinkFacts sink_;
  TempHome home_;
  // Held by pointer because the process may start only after the account is stored. Declared after
  // home_, it is destroyed first, before the directory the program works in.
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(SendInvoke, SendMessage) {
  const std::string marker = unique_marker("invoke-send");
  auto sent = call("imap_send_message", {{"accountId", kAccount}, {"msg", msg(marker)}});
  ASSERT_TRUE(sent.ok) << sent.err;
  // A command with nothing to return still answers with JSON, the text "null".
  EXPECT_EQ(sent.ok_text, "null");
  auto inbox = messages_with(dovecot_, dovecot_.user2, dovecot_.password2, "INBOX", marker);
  ASSERT_TRUE(inbox) << inbox.error().message;
  EXPECT_EQ(inbox->size(), 1u);
}

TEST_F(SendInvoke, SendMessageRefusals) {
  // Each broken message starts from a valid one and differs in a single point, so the error can
  // come only from that point.
  json without_save = msg("x");
  without_save.erase("save_to_sent");
  json without_bcc = msg("x");
  without_bcc.erase("bcc");
  json bad_name = msg("x");
  // In "Doe, John" the comma follows three letters, which gives offset 3 in the expected error.
  // The recipient is written as an object here, not as a pair.
  bad_name["to"] = json::array({{{"name", "Doe, John"}, {"email", "j@example.org"}}});
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // The first case breaks two things at once and so fixes the order: the account is looked up
  // before the message is parsed, or the error would be about the number 5.
  const std::vector<Case> cases = {
      {"unknown account, broken message", {{"accountId", "nobody"}, {"msg", 5}}, "account not found"},
      {"message is a number", {{"accountId", kAccount}, {"msg", 5}},
       "invalid send params: invalid type: integer `5`, expected struct SendRequest"},
      {"no save_to_sent", {{"accountId", kAccount}, {"msg", without_save}},
       "invalid send params: missing field `save_to_sent`"},
      {"no bcc", {{"accountId", kAccount}, {"msg", without_bcc}}, "invalid send params: missing field `bcc`"},
      {"name with a comma", {{"accountId", kAccount}, {"msg", bad_name}},
       "Invalid to: \",\" at offset 3 must be quoted in a display name"},
      {"no msg", {{"accountId", kAccount}},
       "invalid args `msg` for command `imap_send_message`: command imap_send_message missing required key msg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("imap_send_message", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.err, c.error);
  }
}

TEST_F(SendInvoke, SaveDraftThenReplaceIt) {
  const std::string marker = unique_marker("invoke-draft");
  // replaceUid is left out here and given as null further down.
  auto first = call("imap_save_draft", {{"accountId", kAccount}, {"msg", msg(marker)}});
  ASSERT_TRUE(first.ok) << first.err;
  auto stored = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Drafts", marker);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), 1u);
  const std::string uid = std::to_string(stored->front().uid);
  // The uid is a JSON string, not a number: uid 12 reads {"mailbox":"Drafts","uid":"12"}. The text
  // is compared whole, so key order and spacing count too.
  EXPECT_EQ(first.ok_text, R"({"mailbox":"Drafts","uid":")" + uid + R"("})");

  const std::string second_marker = unique_marker("invoke-draft-2");
  auto second =
      call("imap_save_draft", {{"accountId", kAccount}, {"msg", msg(second_marker)}, {"replaceUid", uid}});
  ASSERT_TRUE(second.ok) << second.err;
  auto gone = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Drafts", marker);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  auto now = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Drafts", second_marker);
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(second.ok_text, R"({"mailbox":"Drafts","uid":")" + std::to_string(now->front().uid) + R"("})");

  auto unknown = call("imap_save_draft", {{"accountId", "nobody"}, {"msg", msg("x")}, {"replaceUid", nullptr}});
  EXPECT_EQ(unknown.err, "account not found");
  // A bad message is reported here as a bad argument of the command, whereas imap_send_message
  // says "invalid send params".
  auto bad = call("imap_save_draft", {{"accountId", kAccount}, {"msg", json::object()}});
  EXPECT_EQ(bad.err, "invalid args `msg` for command `imap_save_draft`: missing field `from`");
}

}  // namespace
}  // namespace velto::test
