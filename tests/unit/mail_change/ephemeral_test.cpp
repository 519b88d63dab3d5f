// The one-off append and the IMAPS probe against the scripted peer: session
// reuse per server, user and password, the attempt rules and their texts,
// the log lines, and the probe's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mail/imap_ephemeral.hpp"
#include "mail/imap_pool.hpp"
#include "support/temp_home.hpp"
#include "unit/mail_change/change_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::kPlainGreeting;
using testing::occurrences;
using testing::protocol_log_texts;
using testing::run_on_runtime;
using velto::test::FakePeer;
using velto::test::FakePeerOptions;
using velto::test::PeerScript;

// The text is distinctive so that TearDown can search the log for it without chance matches; a
// short word such as "p" would turn up everywhere.
const std::string kPassword = "Pa55-w0rd-never-logged";

EphemeralServer server_at(std::uint16_t port, std::string password = kPassword) {
  return EphemeralServer{"localhost", port, "u", std::move(password)};
}

PeerScript logged_in_with(const std::string& password) {
  return PeerScript().send(kPlainGreeting).expect("{tag} LOGIN \"u\" \"" + password + "\"").send("{tag} OK Logged in\r\n");
}

// APPEND "INBOX" {2}, the literal, and the server's completion.
PeerScript& appended(PeerScript& s, const std::string& completion = "{tag} OK [APPENDUID 1 5] Append completed\r\n") {
  // "{2}" is the size of the default message "Hi", so this step fits only calls that leave the
  // message alone. The client has to wait for the "+" line before it sends the two bytes and the
  // CRLF that ends the command.
  exchange(s, "{tag} APPEND \"INBOX\" {2}", "+ Ready for literal data\r\n").expect_raw("Hi\r\n").send(completion);
  return s;
}

PeerScript& logged_out(PeerScript& s) {
  return s.expect("{tag} LOGOUT").send("* BYE Logging out\r\n{tag} OK Logout completed\r\n");
}

// The defaults match what appended() expects, so most tests name only the server. A call with
// another message needs its own script.
struct Call {
  EphemeralServer server;
  std::string mailbox = "INBOX";
  std::string message = "Hi";
  std::vector<std::string> flags;
};

// Runs the appends in order, then retires the pools they used.
std::vector<std::string> append_all(const std::vector<Call>& calls) {
  return run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const Call& c : calls) {
      // Each append finishes before the next starts, so a later call can find the session an
      // earlier one gave back, and the peer sees the commands in script order.
      auto op = append_ephemeral(c.server, c.mailbox, c.message, c.flags);
      auto r = co_await std::move(op);
      out.push_back(testing::outcome_text(r));
    }
    // Retiring waits until all the appends are done; doing it after each one would log the session
    // out and leave nothing to reuse. Calls to the same server produce the same key, so a pool may
    // be retired more than once.
    for (const Call& c : calls) {
      auto retire = retire_pool(ephemeral_pool_key(c.server));
      co_await std::move(retire);
    }
    co_return out;
  });
}

class EphemeralTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  void TearDown() override {
    // This runs after each test of the fixture while the temporary home still exists, so tests
    // need not check for passwords themselves. Both passwords used with the log are searched for,
    // and an empty or absent log passes.
    for (const std::string& line : protocol_log_texts()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find("p2-corrected"), std::string::npos) << line;
    }
  }
  test::TempHome home_;
};

// Two appends share one logged-in session; a corrected password logs in anew
// on a pool of its own, and the pool made with the old one is retired.
TEST_F(EphemeralTest, SessionsAreReusedPerPasswordAndAnOldPasswordsPoolIsRetired) {
  PeerScript first = logged_in_with(kPassword);
  appended(first);
  appended(first);
  logged_out(first);
  PeerScript second = logged_in_with("p2-corrected");
  appended(second);
  logged_out(second);
  // Scripts are used in the order of connections. The second one expects the corrected password,
  // so the third append cannot pass on a session logged in with the old one.
  FakePeer peer(std::vector<PeerScript>{first, second});
  auto out = append_all({{server_at(peer.port())}, {server_at(peer.port())}, {server_at(peer.port(), "p2-corrected")}});
  EXPECT_EQ(out, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // Three appends, two connections: the second append found the session of the first.
  EXPECT_EQ(peer.accepted(), 2u);
  const std::string where = fmt::format("localhost:{}", peer.port());
  auto log = protocol_log_texts();
  // Each of the three appends writes a START line and a result line. The user appears only in the
  // START line, and the message only as its size, here 2 for "Hi".
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], fmt::format("[ephemeral_append] {} u mailbox=INBOX bytes=2 START", where));
  EXPECT_EQ(log[1], fmt::format("[ephemeral_append] {} mailbox=INBOX: OK", where));
}

TEST_F(EphemeralTest, PoolKeysSeparateServersUsersAndPasswords) {
  const EphemeralServer base{"h", 993, "u", "p"};
  const std::string key = ephemeral_pool_key(base);
  EXPECT_TRUE(key.starts_with("jov-direct:h:993:u:")) << key;
  EXPECT_EQ(key, ephemeral_pool_key(base));
  // The part after the user must not be the plain password, since keys may end up where secrets do
  // not belong.
  EXPECT_EQ(key.find(":p"), std::string::npos) << key;
  // Each server differs from the base in one field: password, port, host. A key that left one of
  // them out would hand a session to the wrong login.
  for (const EphemeralServer& other : {EphemeralServer{"h", 993, "u", "q"}, EphemeralServer{"h", 994, "u", "p"},
                                       EphemeralServer{"h:993", 993, "u", "p"}}) {
    EXPECT_NE(ephemeral_pool_key(other), key) << other.host << " " << other.port << " " << other.password;
  }
  // Texts joined with ":" cannot collide: the digest covers each field apart.
  EXPECT_NE(ephemeral_pool_key({"h:1", 2, "u", "p"}), ephemeral_pool_key({"h", 1, "2:u", "p"}));
}

// What ends an append, and how often the APPEND went out.
TEST_F(EphemeralTest, AttemptRulesAndTexts) {
  runtime::Durations d = runtime::durations();
  // The stalled case below has to run into this limit, so it is cut to 300 ms. The error text
  // still says 60s, because it does not follow the value set here.
  d.ephemeral_append = 300ms;
  testing::ScopedDurations scoped(d);
  struct Case {
    const char* label;
    std::vector<PeerScript> scripts;
    std::vector<std::string> expected;  // one per append, made in order
    std::size_t appends_on_wire;
    std::vector<std::string> log_tails;  // the end of each log line after the START lines
  };
  std::vector<Case> cases;
  {
    PeerScript s = logged_in_with(kPassword);
    // After this refusal the client closes the connection without LOGOUT and does not return the
    // session to the pool. The server's own text, with its code, reaches the caller.
    appended(s, "{tag} NO [OVERQUOTA] Quota exceeded (mailbox for user is full)\r\n").expect_close();
    cases.push_back({"NO after the literal: one attempt",
                     {s},
                     {"IMAP APPEND: no response: [OVERQUOTA] Quota exceeded (mailbox for user is full)"},
                     1,
                     {"APPEND FAIL: no response: [OVERQUOTA] Quota exceeded (mailbox for user is full)"}});
  }
  {
    PeerScript s = logged_in_with(kPassword);
    // The server refuses before the literal is sent, so no message bytes are expected. Here the
    // caller gets a general text, and the server's TRYCREATE answer appears in neither the error
    // nor the log.
    exchange(s, "{tag} APPEND \"INBOX\" {2}", "{tag} NO [TRYCREATE] Mailbox doesn't exist: INBOX\r\n").expect_close();
    cases.push_back({"NO instead of the continuation",
                     {s},
                     {"IMAP APPEND: could not append mail to mailbox"},
                     1,
                     {"APPEND FAIL: could not append mail to mailbox"}});
  }
  {
    PeerScript stalled = logged_in_with(kPassword);
    // The peer takes the whole message and then stays silent. The time limit ends the first append
    // without a retry; the two APPENDs counted are one for each call, the second on a new
    // connection.
    exchange(stalled, "{tag} APPEND \"INBOX\" {2}", "+ go\r\n").expect_raw("Hi\r\n").stall();
    PeerScript fresh = logged_in_with(kPassword);
    appended(fresh);
    logged_out(fresh);
    cases.push_back({"a stalled APPEND times out; its session is not reused",
                     {stalled, fresh},
                     {"IMAP APPEND timeout (60s)", "ok"},
                     2,
                     {"APPEND timeout (60s)", "OK"}});
  }
  {
    PeerScript garbled = logged_in_with(kPassword);
    // "WHAT" is no valid status, so the answer cannot be parsed. The literal has not been sent
    // yet, so the message cannot have been stored and a second try cannot duplicate it. One call
    // therefore makes two connections and sends two APPENDs.
    exchange(garbled, "{tag} APPEND \"INBOX\" {2}", "{tag} WHAT\x01\r\n").expect_close();
    PeerScript fresh = logged_in_with(kPassword);
    appended(fresh);
    logged_out(fresh);
    cases.push_back({"an unreadable answer before the literal: one more attempt",
                     {garbled, fresh},
                     {"ok"},
                     2,
                     {"session-lost on attempt 1, retrying: parse: ", "OK"}});
  }
  {
    PeerScript s = logged_in_with(kPassword);
    // The connection drops once the message is out, and the client cannot tell whether the server
    // stored it. Sending again could leave two copies, so the append fails instead.
    exchange(s, "{tag} APPEND \"INBOX\" {2}", "+ go\r\n").expect_raw("Hi\r\n").drop();
    cases.push_back({"lost after the literal: never a second APPEND",
                     {s},
                     {"IMAP APPEND: connection lost"},
                     1,
                     {"APPEND FAIL: connection lost"}});
  }
  for (const Case& c : cases) {
    // The protocol log lies under the cache folder, so removing the folder gives each case an
    // empty log; otherwise the lines of earlier cases would be counted too.
    std::filesystem::remove_all(home_.cache());
    FakePeer peer(c.scripts);
    // A case makes as many identical calls as it has expected results.
    std::vector<Call> calls(c.expected.size(), Call{server_at(peer.port())});
    EXPECT_EQ(append_all(calls), c.expected) << c.label;
    EXPECT_TRUE(peer.finish()) << c.label << ": " << peer.finish().error().message;
    // As many connections as scripts: neither a missing retry nor an extra one gets through.
    EXPECT_EQ(peer.accepted(), c.scripts.size()) << c.label;
    std::size_t appends = 0;
    // The count covers all connections, because a retry goes out on a new one. The spaces around
    // the word keep it to the command itself.
    for (std::size_t i = 0; i < peer.accepted(); ++i) appends += occurrences(peer.received(i), " APPEND ");
    EXPECT_EQ(appends, c.appends_on_wire) << c.label;
    std::vector<std::string> tails;
    for (const std::string& line : protocol_log_texts()) {
      // START lines are the same in all cases and are checked in the reuse test, so only results
      // and retries are compared.
      if (line.ends_with(" START")) continue;
      auto cut = line.find("mailbox=INBOX: ");
      // 15 is the length of "mailbox=INBOX: ", so what remains begins with the outcome. A line
      // without that text is kept whole and then fails the comparison.
      tails.push_back(cut == std::string::npos ? line : line.substr(cut + 15));
    }
    ASSERT_EQ(tails.size(), c.log_tails.size()) << c.label;
    // Only the beginning has to match, because the retry line goes on with the parser's own words
    // after "parse: ".
    for (std::size_t i = 0; i < tails.size(); ++i) EXPECT_TRUE(tails[i].starts_with(c.log_tails[i])) << c.label << ": " << tails[i];
  }
}

TEST_F(EphemeralTest, FlagsAndMailboxNamesThatCannotBeSentEndBeforeAnyConnection) {
  FakePeer peer(std::vector<PeerScript>{});
  Call bad_flag{server_at(peer.port())};
  // "Seen" is valid, so the error must name the second flag, the one with a space. A space would
  // split it into two flags on the wire.
  bad_flag.flags = {"Seen", "two words"};
  Call bad_mailbox{server_at(peer.port())};
  bad_mailbox.mailbox = "IN\r\nBOX";
  EXPECT_EQ(append_all({bad_flag, bad_mailbox}),
            (std::vector<std::string>{"IMAP APPEND: validate: invalid flag: two words",
                                      "IMAP APPEND: validate: mailbox name holds a CR, LF or NUL character"}));
  EXPECT_EQ(peer.accepted(), 0u);
  // The checks come before the START line, so a refused call leaves no trace in the log.
  EXPECT_TRUE(protocol_log_texts().empty());
}

TEST_F(EphemeralTest, FlagListAndDateOnTheWire) {
  const std::string message = "Date: 5 Mar 2024 10:00:00 +0100\r\n\r\nx";
  PeerScript s = logged_in_with(kPassword);
  // "Seen" gains a backslash; "\Flagged" already has one; "$Label1" and the lower-case "seen" pass
  // as they are, since the match on system flags minds case. The date is taken from the message's
  // Date header and its day padded to two digits, so "5 Mar" becomes "05-Mar". A message without
  // that header, such as "Hi", is sent without a date.
  exchange(s,
           fmt::format("{{tag}} APPEND \"INBOX\" (\\Seen \\Flagged $Label1 seen) \"05-Mar-2024 10:00:00 +0100\" {{{}}}",
                       message.size()),
           "+ go\r\n")
      .expect_raw(message + "\r\n")
      .send("{tag} OK done\r\n");
  logged_out(s);
  FakePeer peer(s);
  Call c{server_at(peer.port())};
  c.message = message;
  c.flags = {"Seen", "\\Flagged", "$Label1", "seen"};
  EXPECT_EQ(append_all({c}), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(ProbeImaps, AnswersWhetherATlsLoginWorks) {
  struct Case {
    const char* label;
    PeerScript script;
    FakePeerOptions options;
    bool expected;
    std::chrono::milliseconds limit = 20s;  // generous: a cold TLS start under the sanitizers is slow
  };
  FakePeerOptions other_host;
  // The certificate is still signed by the trusted authority and only the host name is wrong, so
  // this row tests the name check alone. The next set of options does the opposite.
  other_host.cert_names = {"otherhost"};
  FakePeerOptions untrusted;
  untrusted.trusted_ca = false;
  // The first script ends with expect_close straight after the login, so a probe that sent LOGOUT
  // would fail it. The last peer never greets, so only the time limit can end that probe; its
  // short limit keeps the wait small.
  const std::vector<Case> cases = {
      {"login works; dropped without LOGOUT", logged_in_with("p").expect_close(), {}, true},
      {"wrong password",
       PeerScript().send(kPlainGreeting).expect("{tag} LOGIN \"u\" \"p\"").send(
           "{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
       {},
       false},
      // Peers that would let the login through: only the certificate check says no.
      {"another host's certificate", logged_in_with("p"), other_host, false},
      {"a certificate nobody trusts", logged_in_with("p"), untrusted, false},
      {"a peer that never greets", PeerScript().stall(), {}, false, 300ms},
  };
  for (const Case& c : cases) {
    runtime::Durations d = runtime::durations();
    d.imap_probe = c.limit;
    // The limits are restored at the end of each round, so the 300 ms of one case do not carry
    // over into the next.
    testing::ScopedDurations scoped(d);
    FakePeer peer(c.script, c.options);
    const bool got = run_on_runtime([&]() -> asio::awaitable<bool> {
      auto op = probe_imaps(EphemeralServer{"localhost", peer.port(), "u", "p"});
      co_return co_await std::move(op);
    });
    EXPECT_EQ(got, c.expected) << c.label;
    // Only a successful probe is sure to play its script to the end. With a bad certificate the
    // client should leave before it logs in, so the remaining steps stay open.
    if (c.expected) {
      EXPECT_TRUE(peer.finish()) << c.label << ": " << peer.finish().error().message;
    }
  }
}

}  // namespace
}  // namespace velto::mail
