// The message-changing commands through the dispatcher: one table of base64
// inputs for both append commands (the decoded bytes must reach the server
// as the literal, the refusals must carry the decoder's text and send
// nothing), the account lookup before decoding, and empty UID lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_ephemeral.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"
#include "unit/mail_change/change_harness.hpp"

namespace velto::commands {
namespace {

using nlohmann::json;
using velto::mail::testing::exchange;
using velto::mail::testing::kPlainGreeting;
using velto::mail::testing::run_on_runtime;
using velto::test::FakePeer;
using velto::test::PeerScript;

struct Base64Row {
  const char* label;
  std::string text;
  bool ok;
  std::string bytes_or_error;  // the decoded message, or the whole error text
};

const std::vector<Base64Row>& base64_rows() {
  // "+/8=" and "-_8=" both stand for the bytes FB FF. Symbols in the errors are byte values: 43 is
  // '+', 13 is CR, 57 is '9'. In "a+Vs\nbG8=" the '+' at offset 1 is reported, not the line break
  // at 4, so the text is that of the URL-safe alphabet. "aGVsbG9" ends in bits that fill no byte
  // and are not zero; in "aGVsb" the fifth symbol brings only six bits, too few for a byte.
  static const std::vector<Base64Row> rows = {
      {"standard alphabet, padded", "aGVsbG8=", true, "hello"},
      {"standard alphabet, no padding", "aGVsbG8", true, "hello"},
      {"standard alphabet's last two symbols", "+/8=", true, "\xfb\xff"},
      {"URL-safe, padded", "-_8=", true, "\xfb\xff"},
      {"URL-safe, no padding", "-_8", true, "\xfb\xff"},
      {"empty", "", true, ""},
      {"both alphabets mixed", "+_8=", false, "invalid base64: Invalid symbol 43, offset 0."},
      {"CRLF line breaks", "aGVs\r\nbG8=", false, "invalid base64: Invalid symbol 13, offset 4."},
      {"a line break after a '+'", "a+Vs\nbG8=", false, "invalid base64: Invalid symbol 43, offset 1."},
      {"bits left over in the last symbol", "aGVsbG9", false, "invalid base64: Invalid last symbol 57, offset 6."},
      {"a length no alphabet allows", "aGVsb", false, "invalid base64: Invalid input length: 5"},
  };
  return rows;
}

// One connection: LOGIN with `password`, then one APPEND per decodable row.
PeerScript appends_of_decodable_rows(const std::string& password) {
  PeerScript s = PeerScript().send(kPlainGreeting).expect("{tag} LOGIN \"u\" \"" + password + "\"");
  s.send("{tag} OK Logged in\r\n");
  for (const Base64Row& row : base64_rows()) {
    // Refused rows get no step here, so an APPEND sent for one of them would not fit the script
    // and the test would fail.
    if (!row.ok) continue;
    // The announced length is that of the decoded bytes, not of the base64 text: {5} for "hello",
    // {2} for FB FF, {0} for the empty message. In the format string doubled braces print as
    // single ones, so "{{tag}}" leaves the peer's {tag} placeholder in place. The CRLF after the
    // literal ends the command.
    exchange(s, fmt::format("{{tag}} APPEND \"INBOX\" {{{}}}", row.bytes_or_error.size()), "+ go\r\n")
        .expect_raw(row.bytes_or_error + "\r\n")
        .send("{tag} OK Append completed\r\n");
  }
  // LOGOUT comes only when the test retires the pool, so a test that uses this script must do that
  // before it asks the peer to finish.
  return s.expect("{tag} LOGOUT").send("* BYE\r\n{tag} OK Logout completed\r\n");
}

class MessageCommandsTest : public ::testing::Test {
 protected:
  // The temporary home has to be in force before the first command runs, so that files such as the
  // protocol log land there.
  void SetUp() override { home_.apply(); }

  // The account "acc-1", whose adapter speaks to `port`.
  app::BridgeState state_for(std::uint16_t port) {
    records::AccountConfig c;
    c.id = account_id_;
    c.username = "u";
    c.password = "p";
    c.imap_host = "localhost";
    c.imap_port = port;
    app::AccountMap map;
    app::AccountEntry entry;
    entry.config = c;
    // The adapter and the entry's config are made from the same record, and the map key is that
    // record's id, which the commands receive as accountId.
    entry.mail = std::make_shared<mail::ImapAdapter>(mail::new_imap_adapter(c));
    map.emplace(c.id, std::move(entry));
    return app::make_bridge_state(std::move(map));
  }

  void register_commands(const app::BridgeState& state) {
    // ASSERT_TRUE returns from this helper on failure, so the second family is not registered when
    // the first one was refused.
    ASSERT_TRUE(register_message_change_commands(dispatcher_, state));
    ASSERT_TRUE(register_ephemeral_imap_commands(dispatcher_, state));
  }

  static void retire(const std::string& key) {
    // The coroutine returns a bool nobody reads because run_on_runtime passes a value through a
    // promise and cannot take a coroutine that returns void.
    run_on_runtime([&]() -> asio::awaitable<bool> {
      auto op = mail::retire_pool(key);
      co_await std::move(op);
      co_return true;
    });
  }

  // Members are built in this order and destroyed in reverse: the dispatcher goes before the
  // runtime it was given, and the home goes last, after everything that may still write into it.
  test::TempHome home_;
  // Pools outlive a test, so a fixed id could meet a session left by an earlier one. A fresh id
  // for each fixture rules that out.
  const std::string account_id_ = mail::testing::unique_key();
  runtime::Runtime runtime_{2};
  dispatch::Dispatcher dispatcher_{runtime_};
};

TEST_F(MessageCommandsTest, AppendMessageDecodesBase64AfterTheAccountLookup) {
  FakePeer peer(appends_of_decodable_rows("p"));
  auto state = state_for(peer.port());
  register_commands(state);
  for (const Base64Row& row : base64_rows()) {
    json args = {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"rawRfc822Base64", row.text}};
    // The empty row also covers explicit null flags; the other rows leave the key out. Both must
    // give an APPEND without a flag list.
    if (row.text.empty()) args["flags"] = nullptr;  // null flags: no flag list
    auto reply = test::call_command(dispatcher_, "imap_append_message", args);
    // A successful append replies with JSON null, which reads as "null".
    EXPECT_EQ(test::reply_text_or_error(reply), row.ok ? "null" : "ERR:" + row.bytes_or_error) << row.label;
    // Whatever the message, an unknown account is refused first.
    args["accountId"] = "nobody";
    EXPECT_EQ(test::reply_text_or_error(test::call_command(dispatcher_, "imap_append_message", args)),
              "ERR:account not found")
        << row.label;
  }
  // Retiring the pool sends the LOGOUT the script ends with; without it finish() could not
  // succeed.
  retire(account_id_);
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // One connection for the whole table: the appends share a session, and the refusals in between
  // do not cost it.
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST_F(MessageCommandsTest, AppendEphemeralDecodesTheSameWayAndReusesItsSession) {
  // The password is part of the ephemeral pool key, so one made from the unique id keeps this test
  // away from a pool that another left behind, even if the port is used again.
  const std::string password = "pw-" + account_id_;
  FakePeer peer(appends_of_decodable_rows(password));
  // The account's port does not matter here: the command names its own server, and nothing calls
  // the account's adapter.
  register_commands(state_for(1));
  for (const Base64Row& row : base64_rows()) {
    json args = {{"host", "localhost"},       {"port", peer.port()},  {"username", "u"},
                 {"password", password},      {"mailbox", "INBOX"}, {"rawRfc822Base64", row.text}};
    auto reply = test::call_command(dispatcher_, "imap_append_ephemeral", args);
    EXPECT_EQ(test::reply_text_or_error(reply), row.ok ? "null" : "ERR:" + row.bytes_or_error) << row.label;
  }
  // The key has to be built from the same host, port, user and password as the calls, or a
  // different pool would be retired and the session would stay open.
  retire(mail::ephemeral_pool_key({"localhost", peer.port(), "u", password}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST_F(MessageCommandsTest, ArgumentsAndEmptyListsNeedNoServer) {
  // With no scripts the peer has no conversation to offer. It still listens on a real port, so a
  // command that did connect would show in the count at the end.
  FakePeer peer(std::vector<PeerScript>{});
  register_commands(state_for(peer.port()));
  struct Case {
    const char* command;
    json args;
    std::string expected;
  };
  // An explicit empty array is needed: in a JSON initialiser list a bare {} would become null.
  const json none = json::array();
  // An empty UID list is a success, not an error. The two "12,x7" rows differ only in the account,
  // which shows that the lookup comes before the UID check. 70000 does not fit in 16 bits, so it
  // fails while the arguments are read. The bad flag in the last row is reported with the "IMAP
  // APPEND" prefix, unlike the account commands' validation errors.
  const std::vector<Case> cases = {
      {"imap_set_flags_batch", {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"uids", none}, {"flags", {"Seen"}}},
       "null"},
      {"imap_copy_messages_batch", {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"uids", none}, {"target", "X"}},
       "null"},
      {"imap_move_messages_batch", {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"uids", none}, {"target", "X"}},
       "null"},
      {"imap_delete_messages_batch", {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"uids", none}}, "null"},
      {"imap_set_flags", {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"uid", "1"}},
       "ERR:invalid args `flags` for command `imap_set_flags`: command imap_set_flags missing required key flags"},
      {"imap_set_flags", {{"accountId", "nobody"}, {"mailbox", "INBOX"}, {"uid", "12,x7"}, {"flags", none}},
       "ERR:account not found"},
      {"imap_set_flags", {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"uid", "12,x7"}, {"flags", none}},
       "ERR:validate: invalid UID set: 12,x7"},
      {"imap_move_message", {{"accountId", account_id_}, {"mailbox", "INBOX"}, {"uid", "1"}, {"target", "A\nB"}},
       "ERR:validate: mailbox name holds a CR, LF or NUL character"},
      {"imap_append_ephemeral",
       {{"host", "localhost"}, {"port", 70000}, {"username", "u"}, {"password", "p"}, {"mailbox", "INBOX"},
        {"rawRfc822Base64", ""}},
       "ERR:invalid args `port` for command `imap_append_ephemeral`: invalid value: integer `70000`, expected u16"},
      {"imap_append_ephemeral",
       {{"host", "localhost"}, {"port", peer.port()}, {"username", "u"}, {"password", "p"}, {"mailbox", "INBOX"},
        {"rawRfc822Base64", ""}, {"flags", {"Seen", "no good"}}},
       "ERR:IMAP APPEND: validate: invalid flag: no good"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::reply_text_or_error(test::call_command(dispatcher_, c.command, c.args)), c.expected)
        << c.command << " " << c.args.dump();
  }
  // Checked once, after all the cases: neither the successes nor the refusals opened a connection.
  EXPECT_EQ(peer.accepted(), 0u);
}

}  // namespace
}  // namespace velto::commands
