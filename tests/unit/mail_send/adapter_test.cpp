// Sending and saving drafts on the IMAP adapter against scripted peers: the
// SMTP failures as the front-end sees them, the simulated-offline refusal,
// the Sent folder candidates and their time limit, and the Drafts candidate
// order, quota and refusal texts, the uid, the removal of the replaced draft
// and the time limit of each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/offline_switch.hpp"
#include "mail/cache_debug_log.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using testing::logged_in;
using testing::logged_out_on_retire;
using testing::run_on_runtime;
using testing::ScopedDurations;
using testing::unique_key;
using velto::test::FakePeer;
using velto::test::FakePeerOptions;
using velto::test::plain_peer;
using velto::test::PeerScript;

// A complete SMTP exchange for one message from a@example.org to b@example.org.
PeerScript smtp_accepting() {
  // The server offers STARTTLS in its first EHLO answer and AUTH only in the second, so the client
  // has to greet again after the TLS handshake before it can log in. The AUTH PLAIN text is an
  // empty identity, the user "u" and the password "p", each of the last two after a zero byte. The
  // length 4 is passed because the literal begins with a zero byte and would otherwise make an
  // empty string.
  PeerScript s;
  s.send("220 fake\r\n")
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 STARTTLS\r\n")
      .expect("STARTTLS")
      .send("220 go\r\n")
      .start_tls()
      .expect("EHLO {tag}")
      .send("250-fake\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n")
      .expect("AUTH PLAIN " + base64::encode(std::string("\0u\0p", 4)))
      .send("235 ok\r\n")
      .expect("MAIL FROM:<a@example.org>")
      .send("250 ok\r\n")
      .expect("RCPT TO:<b@example.org>")
      .send("250 ok\r\n")
      .expect("DATA")
      .send("354 go\r\n")
      .skip_through(".")
      .send("250 queued\r\n");
  return s;
}

// The two addresses must stay those of the MAIL FROM and RCPT TO steps in the SMTP scripts; a
// change here without one there leaves the client and the peer out of step.
records::SendRequest request(bool save_to_sent) {
  records::SendRequest r;
  r.from = {"", "a@example.org"};
  r.to = {{"", "b@example.org"}};
  r.subject = "s";
  r.text_body = "t";
  r.save_to_sent = save_to_sent;
  return r;
}

// Tests build an adapter against the ports of their fake peers, run one operation through send or
// save, and compare one string that is either the result or the error text. The peers' scripts and
// the debug log then show how the result came about.
class SendAndDraftTest : public ::testing::Test {
 protected:
  // The temporary home is applied before the log path is asked for. The log's directory is created
  // here so that the log file has a place to be written.
  void SetUp() override {
    home_.apply();
    std::filesystem::create_directories(cache_debug_log_path().parent_path());
  }
  // The switch is set through a free function and outlives the fixture, so it is put back here,
  // which also happens when a test ends early on a failed ASSERT.
  void TearDown() override { set_simulated_offline(false); }

  // With smtp_port left at 0 neither the SMTP host nor the port is set, and smtp_host is ignored;
  // this is how a test gets an account that cannot send.
  ImapAdapter adapter(std::uint16_t imap_port, std::uint16_t smtp_port = 0, std::string smtp_host = "localhost") {
    records::AccountConfig c;
    // Pools are retired by account id, so a new key for each adapter keeps the connections of one
    // case apart from those of the next.
    c.id = unique_key();
    c.username = "u";
    c.password = "p";
    c.imap_host = "localhost";
    c.imap_port = imap_port;
    if (smtp_port != 0) {
      c.smtp_host = std::move(smtp_host);
      c.smtp_port = smtp_port;
    }
    return new_imap_adapter(c);
  }

  // Gives "sent" or the error's message, so that one comparison covers both outcomes. The lambda
  // can hold references to the arguments because run_on_runtime returns the finished string, and
  // they live until then.
  static std::string send(const ImapAdapter& a, records::SendRequest r) {
    return run_on_runtime([&]() -> asio::awaitable<std::string> {
      auto op = a.send_message(std::move(r));
      auto sent = co_await std::move(op);
      // The pool is retired once the outcome is known, and after a failure too. Scripts that end
      // in logged_out_on_retire rely on this call for their last step.
      auto retire = retire_pool(a.account_id);
      co_await std::move(retire);
      co_return sent ? std::string("sent") : sent.error().message;
    });
  }

  // Gives the folder and uid with a space between, such as "Drafts 42", or the error's message. As
  // in send, the pool is retired before the result goes back.
  static std::string save(const ImapAdapter& a, std::optional<std::string> replace = std::nullopt) {
    return run_on_runtime([&]() -> asio::awaitable<std::string> {
      auto op = a.save_draft(request(false), std::move(replace));
      auto saved = co_await std::move(op);
      auto retire = retire_pool(a.account_id);
      co_await std::move(retire);
      co_return saved ? fmt::format("{} {}", saved->folder, saved->uid) : saved.error().message;
    });
  }

  // A log that was never written cannot be opened, the first getline fails, and the result is an
  // empty vector. Tests use that to check that nothing was logged.
  static std::vector<std::string> debug_lines() {
    std::ifstream in(cache_debug_log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Reports with EXPECT, so a peer that was not played to its end adds its own message and the
  // checks that follow still run.
  static void expect_played(FakePeer& peer) {
    auto done = peer.finish();
    EXPECT_TRUE(done) << done.error().message;
  }

  // A new fixture is built for each TEST_F, so each test has its own home. The cases looped over
  // inside one test share it, log included.
  test::TempHome home_;
};

// A NO to the first candidate moves the copy on to the next. Both APPENDs stand in one script, so
// they have to come over the same connection and in this order.
TEST_F(SendAndDraftTest, CopyGoesToTheFirstSentCandidateThatTakesIt) {
  FakePeer smtp(smtp_accepting(), plain_peer());
  PeerScript imap = logged_in();
  imap.expect_literal("{tag} APPEND \"Gesendet\"")
      .send("{tag} NO [TRYCREATE] Mailbox does not exist\r\n")
      .expect_literal("{tag} APPEND \"Sent\"")
      .send("{tag} OK [APPENDUID 3 9] Append completed\r\n");
  logged_out_on_retire(imap);
  FakePeer imap_peer(imap);
  EXPECT_EQ(send(adapter(imap_peer.port(), smtp.port()), request(true)), "sent");
  expect_played(smtp);
  expect_played(imap_peer);
  // A NO reply shows in the log as "no response: " and the server's text. The lines stand in the
  // order of the tries, with one OK line for the folder that took the copy.
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                               "[save-to-sent] FAIL Gesendet: no response: [TRYCREATE] Mailbox does not exist",
                               "[save-to-sent] OK: Sent"}));
}

// A copy that passes its time limit ends the copy; the send has succeeded.
TEST_F(SendAndDraftTest, StalledCopyIsLoggedAndTheSendStillSucceeds) {
  // Starts from the current limits and shortens one, so the SMTP exchange before the copy keeps
  // its usual time. The limits hold while `scoped` is alive and must be in place before the send
  // starts.
  runtime::Durations d = runtime::durations();
  d.sent_copy = 1s;
  ScopedDurations scoped(d);
  FakePeer smtp(smtp_accepting(), plain_peer());
  PeerScript imap = logged_in();
  // No logout step follows the stall: a connection cut off in the middle of an APPEND is not
  // expected to say goodbye.
  imap.expect_literal("{tag} APPEND \"Gesendet\"").stall();
  FakePeer imap_peer(imap);
  EXPECT_EQ(send(adapter(imap_peer.port(), smtp.port()), request(true)), "sent");
  expect_played(imap_peer);
  // There is one line only, so running out of time ends the copy altogether, where a NO would have
  // led to the next candidate, "Sent".
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"[save-to-sent] FAIL Gesendet: IMAP sent copy timed out"});
}

TEST_F(SendAndDraftTest, NoCopyWhenNotAskedOrWhenSendingFails) {
  struct Case {
    const char* name;
    PeerScript smtp;
    bool save_to_sent;
    std::string result;
  };
  std::vector<Case> cases;
  // The same exchange as a normal send, with only the flag turned off; the two cases after it ask
  // for a copy but fail before one is due.
  cases.push_back({"not asked", smtp_accepting(), false, "sent"});
  // Without STARTTLS in the EHLO answer the client must close the connection and not go on to
  // AUTH, which would send the password in plain text.
  cases.push_back({"no STARTTLS",
                   PeerScript().send("220 fake\r\n").expect("EHLO {tag}").send("250 fake\r\n").expect_close(), true,
                   "SMTP send: the server does not offer STARTTLS"});
  // The refusal comes at RCPT TO, and the client closes without reaching DATA. The error carries
  // the command, the recipient and the server's reply unchanged.
  cases.push_back({"recipient refused",
                   PeerScript()
                       .send("220 fake\r\n")
                       .expect("EHLO {tag}")
                       .send("250-fake\r\n250 STARTTLS\r\n")
                       .expect("STARTTLS")
                       .send("220 go\r\n")
                       .start_tls()
                       .expect("EHLO {tag}")
                       .send("250-fake\r\n250 AUTH PLAIN\r\n")
                       .expect("AUTH PLAIN " + base64::encode(std::string("\0u\0p", 4)))
                       .send("235 ok\r\n")
                       .expect("MAIL FROM:<a@example.org>")
                       .send("250 ok\r\n")
                       .expect("RCPT TO:<b@example.org>")
                       .send("550 5.1.1 no such user\r\n")
                       .expect_close(),
                   true, "SMTP send: RCPT TO <b@example.org>: 550 5.1.1 no such user"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer smtp(c.smtp, plain_peer());
    // A peer with no scripts still has a port to give to the adapter, so accepted() staying at 0
    // shows that no IMAP connection was made.
    FakePeer imap_peer(std::vector<PeerScript>{});
    EXPECT_EQ(send(adapter(imap_peer.port(), smtp.port()), request(c.save_to_sent)), c.result);
    expect_played(smtp);
    EXPECT_EQ(imap_peer.accepted(), 0u);
  }
  // Checked once after the loop, since the cases share a log: a copy that is never tried leaves no
  // line, neither OK nor FAIL.
  EXPECT_TRUE(debug_lines().empty());
}

TEST_F(SendAndDraftTest, SmtpStepLimitApplies) {
  runtime::Durations d = runtime::durations();
  // Long enough for a loaded machine to finish the TCP connect, which the
  // same limit bounds; an address literal, so no name lookup runs inside it.
  // The greeting never comes, so only the limit can end the wait.
  d.smtp_step = 3s;
  ScopedDurations scoped(d);
  FakePeer smtp(PeerScript().stall(), plain_peer());
  FakePeer imap_peer(std::vector<PeerScript>{});
  // The text names the step that ran out of time. It has to be the greeting, which shows that the
  // TCP connect before it finished within the limit.
  EXPECT_EQ(send(adapter(imap_peer.port(), smtp.port(), "127.0.0.1"), request(true)), "SMTP send: greeting: timed out");
  expect_played(smtp);
  EXPECT_EQ(imap_peer.accepted(), 0u);
}

TEST_F(SendAndDraftTest, AccountWithoutSmtpHostFailsWithoutConnecting) {
  FakePeer imap_peer(std::vector<PeerScript>{});
  // The failure has the form of a connect error, and the copy asked for with request(true) is not
  // tried.
  EXPECT_EQ(send(adapter(imap_peer.port()), request(true)), "SMTP send: connect: no host name");
  EXPECT_EQ(imap_peer.accepted(), 0u);
}

TEST_F(SendAndDraftTest, SimulatedOfflineRefusesBeforeConnecting) {
  FakePeer smtp(std::vector<PeerScript>{}, plain_peer());
  FakePeer imap_peer(std::vector<PeerScript>{});
  // Both peers are ready to be connected to, so the counts of 0 below come from the switch.
  // Sending and saving have to give the same text.
  set_simulated_offline(true);
  EXPECT_EQ(send(adapter(imap_peer.port(), smtp.port()), request(true)), "simulated offline (test harness)");
  EXPECT_EQ(save(adapter(imap_peer.port())), "simulated offline (test harness)");
  EXPECT_EQ(smtp.accepted(), 0u);
  EXPECT_EQ(imap_peer.accepted(), 0u);
}

// Only INBOX.Drafts carries the \Drafts attribute here, which makes it the first candidate.
const std::string kListWithInboxDrafts =
    "* LIST (\\HasNoChildren) \".\" INBOX\r\n"
    "* LIST (\\HasNoChildren \\Drafts) \".\" INBOX.Drafts\r\n"
    "{tag} OK List completed\r\n";

// Adds one refused APPEND for each name, in the order given, so the order of the vector is the
// order the adapter must follow. Each refusal repeats its folder's name, which lets a test see
// which of them ended up in an error or a log line.
PeerScript& refuse_appends(PeerScript& s, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    s.expect_literal("{tag} APPEND \"" + name + "\" (\\Draft)").send("{tag} NO refused " + name + "\r\n");
  }
  return s;
}

// Every candidate refuses; the quota answers decide the text.
TEST_F(SendAndDraftTest, RefusedEverywhereGivesQuotaOrRefusalText) {
  struct Case {
    const char* name;
    std::string list_reply;
    // The folder listed with \Drafts comes first, then the fixed names without a repeat of it.
    // INBOX.Drafts moves from third place to the front in the first case, and a listed "drafts"
    // takes the place of "Drafts" in the second, so the comparison ignores case.
    std::vector<std::string> order;
    std::string quota_first;  // answer to GETQUOTAROOT of the first candidate
    std::string quota_inbox;  // empty: not asked
    std::string error;
  };
  // A NO to the quota question about the first candidate makes the adapter ask again for INBOX.
  const std::string no = "{tag} NO no quota\r\n";
  // Storage of 1050 used against 1000 is 50 KB over. In the second case storage at 10 of 1000 is
  // passed over, and 500 of 500 messages already counts as full. In the third, a storage limit of
  // 0 is not taken as full although 1 is used, and X-ITEMS at 7 of 3 is reported under its own
  // name. With 5 of 1000 nothing is full, so the text falls back to the refusal: it names the
  // first candidate but quotes the last answer, from Bozze.
  const std::vector<Case> cases = {
      {"storage", kListWithInboxDrafts,
       {"INBOX.Drafts", "Drafts", "Entw&APw-rfe", "INBOX/Drafts", "Brouillons", "Bozze"},
       "* QUOTAROOT \"INBOX.Drafts\" \"\"\r\n* QUOTA \"\" (STORAGE 1050 1000)\r\n{tag} OK done\r\n", "",
       "Mailbox is full \xe2\x80\x94 1050 KB used of 1000 KB (50 KB over quota). Free up space (empty Trash/Spam or "
       "delete large messages) to save drafts."},
      {"messages, found under INBOX", "* LIST (\\Drafts) \"/\" drafts\r\n{tag} OK done\r\n",
       {"drafts", "Entw&APw-rfe", "INBOX.Drafts", "INBOX/Drafts", "Brouillons", "Bozze"}, no,
       "* QUOTA \"\" (STORAGE 10 1000 MESSAGE 500 500)\r\n{tag} OK done\r\n",
       "Mailbox is full \xe2\x80\x94 500 of 500 messages used. Delete some messages to save drafts."},
      {"other resource", "{tag} NO LIST refused\r\n",
       {"Drafts", "Entw&APw-rfe", "INBOX.Drafts", "INBOX/Drafts", "Brouillons", "Bozze"},
       "* QUOTA \"\" (STORAGE 1 0 X-ITEMS 7 3)\r\n{tag} OK done\r\n", "",
       "Mailbox quota 'X-ITEMS' exceeded (7 of 3). Free up space to save drafts."},
      {"no full quota", "{tag} OK nothing listed\r\n",
       {"Drafts", "Entw&APw-rfe", "INBOX.Drafts", "INBOX/Drafts", "Brouillons", "Bozze"}, no,
       "* QUOTA \"\" (STORAGE 5 1000)\r\n{tag} OK done\r\n",
       "Could not save draft: the server refused to store the message in 'Drafts' (no response: refused Bozze). The "
       "Drafts folder exists, so this is usually a full mailbox or a permissions issue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log, and the line count below would otherwise take in the lines of the
    // case before.
    std::filesystem::remove(cache_debug_log_path());
    PeerScript s = logged_in();
    s.expect("{tag} LIST \"\" *").send(c.list_reply);
    refuse_appends(s, c.order);
    // The quota is asked for only after every candidate has refused, and first for the one at the
    // front of the order.
    s.expect("{tag} GETQUOTAROOT \"" + c.order.front() + "\"").send(c.quota_first);
    if (!c.quota_inbox.empty()) s.expect("{tag} GETQUOTAROOT \"INBOX\"").send(c.quota_inbox);
    logged_out_on_retire(s);
    FakePeer peer(s);
    EXPECT_EQ(save(adapter(peer.port())), c.error);
    expect_played(peer);
    auto lines = debug_lines();
    // One line for each refused candidate and one for giving up: 6 + 1 = 7. This is an ASSERT
    // because front() and back() must not be called on an empty vector.
    ASSERT_EQ(lines.size(), c.order.size() + 1);
    EXPECT_EQ(lines.front(), "[save-draft] APPEND FAIL " + c.order.front() + ": no response: refused " + c.order.front());
    // A table name goes on the wire in modified UTF-7 and shows in the log as a person reads it.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[save-draft] APPEND FAIL Entw\xc3\xbcrfe: no response: refused Entw&APw-rfe"),
              lines.end());
    EXPECT_EQ(lines.back(), "[save-draft] GIVING UP: " + c.error);
  }
}

// With UIDPLUS announced, the adapter can remove one message by UID EXPUNGE. A plain EXPUNGE
// removes every message in the folder that is flagged \Deleted.
const std::string kGreetingUidplus = "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n";

// The stored draft's uid, and the removal of the one it replaces.
TEST_F(SendAndDraftTest, StoresThenRemovesTheReplacedDraft) {
  struct Case {
    const char* name;
    bool uidplus;
    std::string append_ok;
    std::optional<std::string> replace;
    std::vector<std::string> removal;  // the commands after SELECT, each answered OK
    std::string result;
  };
  // UIDNEXT 43 means the newest message has uid 42, unless APPENDUID names the uid itself, here
  // 41. A replace value that is no uid is ignored and the save still succeeds: "12a" is not cut
  // down to 12, and 4294967296 is one more than the largest 32-bit uid.
  const std::vector<Case> cases = {
      {"APPENDUID wins over UIDNEXT", true, "{tag} OK [APPENDUID 7 41] done\r\n", "7",
       {"{tag} UID STORE 7 +FLAGS (\\Deleted)", "{tag} UID EXPUNGE 7"}, "Drafts 41"},
      {"UIDNEXT - 1 without UIDPLUS", false, "{tag} OK done\r\n", "7",
       {"{tag} UID STORE 7 +FLAGS (\\Deleted)", "{tag} EXPUNGE"}, "Drafts 42"},
      {"nothing to replace", false, "{tag} OK done\r\n", std::nullopt, {}, "Drafts 42"},
      {"empty uid", false, "{tag} OK done\r\n", "", {}, "Drafts 42"},
      {"not a number", false, "{tag} OK done\r\n", "12a", {}, "Drafts 42"},
      {"uid zero names no message", false, "{tag} OK done\r\n", "0", {}, "Drafts 42"},
      {"too large", false, "{tag} OK done\r\n", "4294967296", {}, "Drafts 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript s;
    // The login is written out and not taken from logged_in() because the greeting differs from
    // case to case.
    s.send(c.uidplus ? kGreetingUidplus : testing::kGreeting)
        .expect("{tag} LOGIN \"u\" \"p\"")
        .send("{tag} OK Logged in\r\n")
        .expect("{tag} LIST \"\" *")
        .send("* LIST (\\Drafts) \"/\" Drafts\r\n{tag} OK done\r\n")
        .expect_literal("{tag} APPEND \"Drafts\" (\\Draft)")
        .send(c.append_ok)
        .expect("{tag} SELECT \"Drafts\"")
        .send("* 3 EXISTS\r\n* OK [UIDNEXT 43] next\r\n{tag} OK [READ-WRITE] done\r\n");
    // An empty list adds no step, so the logout has to follow SELECT directly and a STORE sent
    // anyway would not fit the script.
    for (const std::string& command : c.removal) s.expect(command).send("{tag} OK done\r\n");
    logged_out_on_retire(s);
    FakePeer peer(s);
    EXPECT_EQ(save(adapter(peer.port()), c.replace), c.result);
    expect_played(peer);
  }
}

// The server has already stored the new draft when these steps fail, yet the save returns an error
// and not the folder and uid.
TEST_F(SendAndDraftTest, FailuresAfterTheAppend) {
  struct Case {
    const char* name;
    std::string select_reply;
    std::string store_reply;    // empty: not reached
    std::string expunge_reply;  // empty: not reached
    std::string error;
  };
  // Each text begins with the step that failed. A NO reply reads "no response" and a BAD reply
  // "bad response". The two empty replies cut the script off at the point where the adapter has to
  // stop.
  const std::vector<Case> cases = {
      {"select", "{tag} NO gone\r\n", "", "", "SELECT after APPEND: no response: gone"},
      {"store", "{tag} OK done\r\n", "{tag} NO read-only\r\n", "", "STORE collect: no response: read-only"},
      {"expunge", "{tag} OK done\r\n", "{tag} OK done\r\n", "{tag} BAD no\r\n", "EXPUNGE collect: bad response: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript s = logged_in();
    s.expect("{tag} LIST \"\" *")
        .send("{tag} OK done\r\n")
        .expect_literal("{tag} APPEND \"Drafts\" (\\Draft)")
        .send("{tag} OK done\r\n")
        .expect("{tag} SELECT \"Drafts\"")
        .send(c.select_reply);
    if (!c.store_reply.empty()) s.expect("{tag} UID STORE 5 +FLAGS (\\Deleted)").send(c.store_reply);
    if (!c.expunge_reply.empty()) s.expect("{tag} EXPUNGE").send(c.expunge_reply);
    logged_out_on_retire(s);
    FakePeer peer(s);
    // The uid "5" is needed to get past SELECT, since without a draft to replace there would be no
    // STORE or EXPUNGE to fail.
    EXPECT_EQ(save(adapter(peer.port()), "5"), c.error);
    expect_played(peer);
  }
}

// A step that passes its limit fails the save and tries no further candidate.
TEST_F(SendAndDraftTest, StalledStepTimesOut) {
  runtime::Durations d = runtime::durations();
  d.save_draft = 1s;
  ScopedDurations scoped(d);
  struct Case {
    const char* name;
    PeerScript script;
  };
  std::vector<Case> cases;
  cases.push_back({"list", logged_in().expect("{tag} LIST \"\" *").stall()});
  // The LIST answer names no folder, so "Drafts" is tried first. Unlike a NO, the missing answer
  // must not lead on to the next name.
  cases.push_back({"append", logged_in()
                                 .expect("{tag} LIST \"\" *")
                                 .send("{tag} OK done\r\n")
                                 .expect_literal("{tag} APPEND \"Drafts\" (\\Draft)")
                                 .stall()});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.script);
    // The text is the same whichever step stalled, so the case name from SCOPED_TRACE is what
    // tells the two apart.
    EXPECT_EQ(save(adapter(peer.port())), "IMAP save draft timed out");
    expect_played(peer);
  }
}

}  // namespace
}  // namespace velto::mail
