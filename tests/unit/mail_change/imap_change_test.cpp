// The message-changing operations of the IMAP adapter against the scripted
// peer: exact wire texts, input refused before anything is sent, the UID MOVE
// fall-back and what the adapter learns from it, no repeated store after a
// failure, the trash lookup, and the cache clean-up after a move.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "imap/error.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/message_changes.hpp"
#include "support/temp_home.hpp"
#include "unit/mail_change/change_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using testing::AdapterOp;
using testing::peer_adapter;
using testing::exchange;
using testing::kPlainGreeting;
using testing::kSelectOk;
using testing::kUidplusGreeting;
using testing::logged_out_on_retire;
using testing::occurrences;
using testing::protocol_log_texts;
using testing::run_op;
using testing::run_ops;
using testing::session_with;
using velto::test::FakePeer;
using velto::test::PeerScript;

// The plain tagged success, for steps where the wording after OK plays no part in the check.
// Scripts that need untagged lines before it spell the answer out.
const std::string kOk = "{tag} OK done\r\n";

// The temporary home is put in place before the test body runs, so cache files and the protocol
// log land there. Cases looped inside one test share that home; a test that counts log lines per
// case has to clear the cache directory itself.
class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  test::TempHome home_;
};

// The cell holds a raw int8 instead of the enum, so the three constants below cast the enum values
// once and the checks compare like with like.
std::int8_t support_of(const ImapAdapter& a) { return a.move_support->load(); }
constexpr std::int8_t kUnknown = static_cast<std::int8_t>(MoveSupport::unknown);
constexpr std::int8_t kRefused = static_cast<std::int8_t>(MoveSupport::refused);
constexpr std::int8_t kSupported = static_cast<std::int8_t>(MoveSupport::supported);

// FLAGS without a plus or minus sign makes the server replace a message's whole flag set, which is
// why an empty list must still go out, as FLAGS (), to clear it. Each case gets its own peer and
// adapter, and its script allows one SELECT followed by one UID STORE.
TEST_F(ChangeTest, FlagStoresReplaceTheWholeSetWithTheExactWireText) {
  struct Case {
    const char* label;
    std::string mailbox;
    // A case with batch false hands over uids[0], so the list must hold at least one entry there.
    std::vector<std::string> uids;  // one element and not batch: set_flags
    bool batch;
    std::vector<std::string> flags;
    std::string select_line;
    std::string store_line;
  };
  // The lists go out in the caller's order and with duplicates kept: 5, 3, 5 becomes 5,3,5, and a
  // second Seen gives a second \Seen. The backslash is added by exact spelling, so Seen turns into
  // \Seen while seen is sent as a keyword of its own.
  const std::vector<Case> cases = {
      {"bare names become system flags", "INBOX", {"17", "19", "23"}, true, {"Seen", "Flagged"},
       "SELECT \"INBOX\"", "UID STORE 17,19,23 FLAGS (\\Seen \\Flagged)"},
      {"an empty list clears", "INBOX", {"5", "3", "5"}, true, {}, "SELECT \"INBOX\"", "UID STORE 5,3,5 FLAGS ()"},
      // Long enough that the joined set lives on the heap: it must outlast the
      // call that joined it.
      {"a long batch goes out whole", "INBOX", {"100001", "100002", "100003", "100004", "100005"}, true, {"Seen"},
       "SELECT \"INBOX\"", "UID STORE 100001,100002,100003,100004,100005 FLAGS (\\Seen)"},
      {"lower-case seen stays a keyword; given system flags and keywords pass", "INBOX", {"8"}, false,
       {"Seen", "seen", "$Label1", "\\Draft", "Seen"}, "SELECT \"INBOX\"",
       "UID STORE 8 FLAGS (\\Seen seen $Label1 \\Draft \\Seen)"},
      {"a range text is used unchanged", "INBOX", {"4:9"}, false, {"Answered"}, "SELECT \"INBOX\"",
       "UID STORE 4:9 FLAGS (\\Answered)"},
      {"quote and backslash escaped in the mailbox", "a\"b\\c", {"1"}, false, {"Deleted"},
       "SELECT \"a\\\"b\\\\c\"", "UID STORE 1 FLAGS (\\Deleted)"},
  };
  for (const Case& c : cases) {
    PeerScript s = session_with(kPlainGreeting);
    // The peer follows the script in order, so SELECT has to come before the STORE: UIDs have a
    // meaning only within the selected mailbox.
    exchange(s, "{tag} " + c.select_line, kSelectOk);
    exchange(s, "{tag} " + c.store_line, "* 1 FETCH (FLAGS (\\Seen))\r\n{tag} OK Store completed\r\n");
    logged_out_on_retire(s);
    FakePeer peer(s);
    auto adapter = peer_adapter(peer.port());
    AdapterOp op = [&c](const ImapAdapter& a) {
      return c.batch ? a.set_flags_batch(c.mailbox, c.uids, c.flags) : a.set_flags(c.mailbox, c.uids[0], c.flags);
    };
    EXPECT_EQ(run_op(adapter, op), "ok") << c.label;
    // An "ok" from the adapter does not show that the whole script was played, so the peer's own
    // verdict is checked as well.
    EXPECT_TRUE(peer.finish()) << c.label << ": " << peer.finish().error().message;
  }
}

// The empty-list cases succeed and the malformed ones fail with a "validate: " text, both without
// touching the network. The peer gets no script at all, so a command sent by mistake would have
// nothing to match.
TEST_F(ChangeTest, EmptyListsAndBadInputEndBeforeAnyConnection) {
  // These lists live in the test body because the lambdas capture them by reference and are not
  // run until the loop at the end.
  const std::vector<std::string> none;
  const std::vector<std::string> bad_set = {"12", "x7"};
  const std::vector<std::string> seen = {"Seen"};
  struct Case {
    const char* label;
    AdapterOp op;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"flags, empty list", [&](const ImapAdapter& a) { return a.set_flags_batch("INBOX", none, seen); }, "ok"},
      {"copy, empty list", [&](const ImapAdapter& a) { return a.copy_messages_batch("INBOX", none, "X"); }, "ok"},
      {"move, empty list", [&](const ImapAdapter& a) { return a.move_messages_batch("INBOX", none, "X"); }, "ok"},
      {"delete, empty list (no trash lookup)",
       [&](const ImapAdapter& a) { return a.delete_messages_batch("INBOX", none); }, "ok"},
      {"flags, malformed set",
       [&](const ImapAdapter& a) { return a.set_flags_batch("INBOX", bad_set, seen); },
       "validate: invalid UID set: 12,x7"},
      {"delete, malformed set",
       [&](const ImapAdapter& a) { return a.delete_messages_batch("INBOX", bad_set); },
       "validate: invalid UID set: 12,x7"},
      {"move, one uid that is no number", [&](const ImapAdapter& a) { return a.move_message("INBOX", "bad", "X"); },
       "validate: invalid UID set: bad"},
      {"flags, an empty uid", [&](const ImapAdapter& a) { return a.set_flags("INBOX", "", seen); },
       "validate: invalid UID set: "},
      {"flags, not a flag",
       [&](const ImapAdapter& a) {
         // Static, so that the vector outlives the lambda: run_op gets the returned operation
         // after the lambda's locals are gone.
         static const std::vector<std::string> flags = {"Seen", "two words"};
         return a.set_flags("INBOX", "1", flags);
       },
       "validate: invalid flag: two words"},
      {"flags, the wildcard of PERMANENTFLAGS",
       [&](const ImapAdapter& a) {
         static const std::vector<std::string> flags = {"\\*"};
         return a.set_flags("INBOX", "1", flags);
       },
       "validate: invalid flag: \\*"},
      {"move, a target with a line break",
       [&](const ImapAdapter& a) { return a.move_message("INBOX", "1", "Ar\r\nchive"); },
       "validate: mailbox name holds a CR, LF or NUL character"},
      {"copy, a source with NUL",
       [&](const ImapAdapter& a) {
         static const std::vector<std::string> one = {"1"};
         // The explicit length of 6 keeps the NUL and the three letters after it in the view.
         // Built from the bare literal, the view would end at the NUL and the name would be the
         // harmless looking "IN".
         return a.copy_messages_batch(std::string_view("IN\0BOX", 6), one, "X");
       },
       "validate: mailbox name holds a CR, LF or NUL character"},
      {"append, a mailbox with LF", [&](const ImapAdapter& a) { return a.append_message("A\nB", "x", none); },
       "validate: mailbox name holds a CR, LF or NUL character"},
  };
  for (const Case& c : cases) {
    FakePeer peer(std::vector<PeerScript>{});
    auto adapter = peer_adapter(peer.port());
    EXPECT_EQ(run_op(adapter, c.op), c.expected) << c.label;
    // The error text alone could also come from a check made after connecting; zero accepted
    // connections proves that the check came first.
    EXPECT_EQ(peer.accepted(), 0u) << c.label;
    // An unset cell shows that the two delete cases ended before the trash lookup could store a
    // result.
    EXPECT_EQ(adapter.trash_folder->get(), nullptr) << c.label;
  }
}

// The error kind decides first: BAD counts whatever its text says, NO counts depending on its
// words, and the other kinds listed here do not count even when their text has "bad" or "unknown"
// in it. Taking a TLS failure for a refusal would make the adapter give up MOVE on a server that
// may well support it.
TEST(MoveRefusal, OnlyTheServersNoOrBadCount) {
  using imap::ErrorKind;
  struct Case {
    imap::ImapError error;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {{ErrorKind::bad, "Error in IMAP command UID: Unknown command"}, true},
      {{ErrorKind::bad, "Invalid arguments"}, true},  // the display text begins with "bad response: "
      {{ErrorKind::no, "[CANNOT] MOVE Not Supported"}, true},
      {{ErrorKind::no, "command unrecognised"}, true},
      {{ErrorKind::no, "[TRYCREATE] Mailbox doesn't exist: Nope"}, false},
      {{ErrorKind::no, "[OVERQUOTA] Quota exceeded"}, false},
      {{ErrorKind::io, "tls: bad record mac"}, false},
      {{ErrorKind::parse, "bad token in response"}, false},
      {{ErrorKind::validate, "invalid UID set: bad"}, false},
      {{ErrorKind::connection_lost, "unknown"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_move_refusal(c.error), c.refusal) << c.error.display();
}

// Nine inputs give four numbers, in input order. "+5" and "007" parse to 5 and 7, and 4294967295
// is the largest 32-bit value, so 4294967296 is skipped instead of wrapping to 0. The range 4:9 is
// skipped too, not expanded, so its rows are not named.
TEST(CacheUids, OnlyPlainNumbersAreNamed) {
  EXPECT_EQ(cache_uids_of({"12", "x7", "+5", "4:9", "*", "4294967295", "4294967296", "", "007"}),
            (std::vector<std::uint32_t>{12, 5, 4294967295u, 7}));
}

// A server without MOVE that answers BAD: the first move falls back and says
// so once; the adapter remembers, so later moves and deletes go straight to
// the fall-back (deletes still name their copy). All on one reused session.
TEST_F(ChangeTest, ServerWithoutMoveGetsTheFallBackAndIsRemembered) {
  // One script means one connection: the three operations have to share it, each selecting its
  // mailbox anew.
  PeerScript s = session_with(kPlainGreeting);
  exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
  exchange(s, "{tag} UID MOVE 3,4 \"Archive\"", "{tag} BAD Error in IMAP command UID: Unknown command\r\n");
  // The copy comes before the \Deleted flag and the expunge, so that the originals go away once
  // the target holds the messages. The same set, 3,4, is used in both UID commands.
  exchange(s, "{tag} UID COPY 3,4 \"Archive\"", "{tag} OK Copy completed\r\n");
  exchange(s, "{tag} UID STORE 3,4 +FLAGS (\\Deleted)",
           "* 1 FETCH (FLAGS (\\Deleted))\r\n* 2 FETCH (FLAGS (\\Deleted))\r\n{tag} OK Store completed\r\n");
  // The greeting does not name UIDPLUS, so the plain EXPUNGE is expected. Both answers say 1
  // because sequence numbers close up after each removal: once message 1 is gone, the former
  // message 2 is message 1.
  exchange(s, "{tag} EXPUNGE", "* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n{tag} OK Expunge completed\r\n");
  // The second move: no UID MOVE any more; a target name with a quote.
  exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
  exchange(s, "{tag} UID COPY 5 \"Say \\\"hi\\\"\"", kOk);
  exchange(s, "{tag} UID STORE 5 +FLAGS (\\Deleted)", kOk);
  exchange(s, "{tag} EXPUNGE", kOk);
  // A delete: the trash lookup, then the copy to it.
  exchange(s, "{tag} LIST \"\" *",
           "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Trash) \"/\" Bin\r\n"
           "{tag} OK List completed\r\n");
  // The target is Bin because LIST marked it with \Trash, not because of its name. The delete then
  // takes the same three fall-back steps as a move.
  exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
  exchange(s, "{tag} UID COPY 9 \"Bin\"", kOk);
  exchange(s, "{tag} UID STORE 9 +FLAGS (\\Deleted)", kOk);
  exchange(s, "{tag} EXPUNGE", kOk);
  logged_out_on_retire(s);
  FakePeer peer(s);
  auto adapter = peer_adapter(peer.port());
  const std::vector<std::string> first = {"3", "4"};
  const std::vector<std::string> nine = {"9"};
  auto outcome = run_ops(adapter, {
                                      [&](const ImapAdapter& a) { return a.move_messages_batch("INBOX", first, "Archive"); },
                                      [&](const ImapAdapter& a) { return a.move_message("INBOX", "5", "Say \"hi\""); },
                                      [&](const ImapAdapter& a) { return a.delete_messages_batch("INBOX", nine); },
                                  });
  EXPECT_EQ(outcome, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // A single accepted connection proves the reuse; the remembered refusal is thus seen working
  // across operations on one adapter.
  EXPECT_EQ(peer.accepted(), 1u);
  EXPECT_EQ(support_of(adapter), kRefused);
  // The cell has three states: a null pointer means no lookup has succeeded yet, an empty optional
  // means the lookup found no trash, and a value is the trash mailbox's name.
  ASSERT_NE(adapter.trash_folder->get(), nullptr);
  EXPECT_EQ(*adapter.trash_folder->get(), std::optional<std::string>("Bin"));
  // Two lines for three operations: the second move adds none. The server's text shows up in lower
  // case in the first line, unlike in the answer the peer sent.
  EXPECT_EQ(protocol_log_texts(),
            (std::vector<std::string>{
                "[move_batch] UID MOVE not supported (bad response: error in imap command uid: unknown command), "
                "falling back to COPY+STORE+EXPUNGE",
                "[delete_batch] INBOX: UID COPY 9 -> Bin (quoted)",
            }));
}

// With UIDPLUS named, the fall-back and a delete for good expunge only their
// own UIDs; a NO to UID MOVE without a refusal word fails without fall-back.
TEST_F(ChangeTest, ExpungeFormAndMoveOutcomes) {
  struct Case {
    const char* label;
    std::string greeting;
    // Command and answer pairs without the tag, which the loop puts in front. A command beyond
    // these pairs, such as an unwanted UID COPY, would not fit the script.
    std::vector<std::pair<std::string, std::string>> exchanges;  // after SELECT
    std::string expected;
    // What later moves will go by: refused skips UID MOVE, while unknown leaves the question open,
    // as after the TRYCREATE answer, which is about the mailbox and not about the command.
    std::int8_t support_after;
    std::size_t log_lines;
  };
  // UID EXPUNGE 7,8 spares other messages in INBOX that already carry \Deleted, which a plain
  // EXPUNGE would remove as well. The order of the cases matters: the log checks after the loop
  // read what the last one, "MOVE works", left behind.
  const std::vector<Case> cases = {
      {"UIDPLUS: UID EXPUNGE on the same set",
       kUidplusGreeting,
       {{"UID MOVE 7,8 \"Archive\"", "{tag} NO [CANNOT] MOVE not supported here\r\n"},
        {"UID COPY 7,8 \"Archive\"", kOk},
        {"UID STORE 7,8 +FLAGS (\\Deleted)", kOk},
        {"UID EXPUNGE 7,8", "* 3 EXPUNGE\r\n{tag} OK Expunge completed\r\n"}},
       "ok",
       kRefused,
       1},
      {"NO without a refusal word: no fall-back",
       kPlainGreeting,
       {{"UID MOVE 7,8 \"Archive\"", "{tag} NO [TRYCREATE] Mailbox doesn't exist: Archive\r\n"}},
       "no response: [TRYCREATE] Mailbox doesn't exist: Archive",
       kUnknown,
       0},
      {"MOVE works", kPlainGreeting, {{"UID MOVE 7,8 \"Archive\"", kOk}}, "ok", kSupported, 1},
  };
  const std::vector<std::string> uids = {"7", "8"};
  for (const Case& c : cases) {
    // The protocol log is cleared along with the cache, so log_lines counts the lines of this case
    // alone.
    std::filesystem::remove_all(home_.cache());
    PeerScript s = session_with(c.greeting);
    exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
    for (const auto& [line, answer] : c.exchanges) exchange(s, "{tag} " + line, answer);
    logged_out_on_retire(s);
    FakePeer peer(s);
    auto adapter = peer_adapter(peer.port());
    EXPECT_EQ(run_op(adapter, [&](const ImapAdapter& a) { return a.move_messages_batch("INBOX", uids, "Archive"); }),
              c.expected)
        << c.label;
    EXPECT_TRUE(peer.finish()) << c.label << ": " << peer.finish().error().message;
    EXPECT_EQ(support_of(adapter), c.support_after) << c.label;
    EXPECT_EQ(protocol_log_texts().size(), c.log_lines) << c.label;
  }
  // The log now holds the last case's single line. Just its start and end are compared, since the
  // part between them carries timings that differ from run to run.
  auto log = protocol_log_texts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[move_batch] uid_mv OK 2 uids INBOX -> Archive (SELECT ")) << log[0];
  EXPECT_TRUE(log[0].ends_with("ms)")) << log[0];
}

// A lost connection is no refusal: the attempt is retried, and when the retry
// is lost too the adapter still knows nothing about the server's MOVE.
TEST_F(ChangeTest, ALostConnectionDuringMoveLeavesMoveSupportAlone) {
  // The peer reads the UID MOVE and hangs up without an answer, so the client cannot tell whether
  // the command was carried out.
  auto dropped = [] {
    PeerScript s = session_with(kPlainGreeting);
    exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
    return s.expect("{tag} UID MOVE 7 \"Archive\"").drop();
  };
  // Two scripts, one for the first attempt and one for its single retry. The suffix "(after
  // retry)" in the expected text marks that both were used up.
  FakePeer peer(std::vector<PeerScript>{dropped(), dropped()});
  auto adapter = peer_adapter(peer.port());
  EXPECT_EQ(run_op(adapter, [](const ImapAdapter& a) { return a.move_message("INBOX", "7", "Archive"); }),
            "connection lost (after retry)");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(support_of(adapter), kUnknown);
}

// Once a UID COPY is written or an APPEND's literal is out, the server may
// hold the messages: the attempt is never repeated. Before that point the
// runner's retry still applies.
TEST_F(ChangeTest, NoSecondStoreAfterACopyOrALiteralWentOut) {
  // The stalled cases have to wait out the whole operation limit, so it is cut to 300 ms here; the
  // other durations keep their current values. The scoped object must stay alive until the last
  // case has run.
  runtime::Durations d = runtime::durations();
  d.imap_op = 300ms;
  testing::ScopedDurations scoped(d);
  const std::vector<std::string> uids = {"3"};
  const std::vector<std::string> none;
  AdapterOp copy = [&](const ImapAdapter& a) { return a.copy_messages_batch("INBOX", uids, "Archive"); };
  AdapterOp append = [&](const ImapAdapter& a) { return a.append_message("Drafts", "Hi", none); };
  // Gives a script that stops right after SELECT, to which each case adds its own ending.
  auto selected = [] {
    PeerScript s = session_with(kPlainGreeting);
    return exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
  };
  // {2} is the byte count of "Hi". The client may send those bytes once the "+" line has arrived,
  // and the CRLF after them ends the command without being counted.
  auto literal_sent = [] {
    PeerScript s = session_with(kPlainGreeting);
    return exchange(s, "{tag} APPEND \"Drafts\" {2}", "+ Ready for literal data\r\n").expect_raw("Hi\r\n");
  };
  struct Case {
    const char* label;
    AdapterOp op;
    std::vector<PeerScript> scripts;
    std::string expected;
    std::string command;  // counted over every connection
  };
  std::vector<Case> cases;
  // The expected text lacks the "(after retry)" suffix: the loss is reported at once, because a
  // repeated UID COPY could leave two copies in Archive.
  cases.push_back({"dropped after UID COPY", copy, {selected().expect("{tag} UID COPY 3 \"Archive\"").drop()},
                   "connection lost", "UID COPY"});
  cases.push_back({"stalled after UID COPY", copy, {selected().expect("{tag} UID COPY 3 \"Archive\"").stall()},
                   "IMAP op timed out", "UID COPY"});
  {
    // The contrasting case: the first connection drops at SELECT, when nothing can have been
    // stored yet, so a second connection may run the whole operation and the result is "ok".
    PeerScript second = selected();
    exchange(second, "{tag} UID COPY 3 \"Archive\"", kOk);
    logged_out_on_retire(second);
    cases.push_back({"dropped before the copy: retried",
                     copy,
                     {session_with(kPlainGreeting).expect("{tag} SELECT \"INBOX\"").drop(), second},
                     "ok",
                     "UID COPY"});
  }
  cases.push_back({"dropped after the APPEND literal", append, {literal_sent().drop()}, "connection lost", "APPEND"});
  cases.push_back({"stalled after the APPEND literal", append, {literal_sent().stall()}, "IMAP op timed out", "APPEND"});
  for (const Case& c : cases) {
    FakePeer peer(c.scripts);
    auto adapter = peer_adapter(peer.port());
    EXPECT_EQ(run_op(adapter, c.op), c.expected) << c.label;
    EXPECT_TRUE(peer.finish()) << c.label << ": " << peer.finish().error().message;
    // For the cases with one script this shows that no second connection was opened; for the
    // retried case it demands both.
    EXPECT_EQ(peer.accepted(), c.scripts.size()) << c.label;
    std::size_t sent = 0;
    // The spaces around the command match it as a whole word between the tag and its arguments.
    // The sum runs over all connections, so a repeat on a fresh one would be counted too.
    for (std::size_t i = 0; i < peer.accepted(); ++i) sent += occurrences(peer.received(i), " " + c.command + " ");
    // Exactly one: zero would mean that the case broke off before the point it is meant to test,
    // two that the server was asked to store the messages twice.
    EXPECT_EQ(sent, 1u) << c.label;
  }
}

TEST_F(ChangeTest, AppendCarriesFlagsDateAndTheExactByteCount) {
  // The two accented letters take two bytes each in UTF-8, so the literal is announced as {64},
  // where counting characters would give 62. A count that is too small would make the server read
  // the tail of the message as the next command.
  const std::string dated = "Date: Tue, 5 Mar 2024 14:07:31 +0100\r\nSubject: caf\xC3\xA9\r\n\r\nna\xC3\xAFve\r\n";
  const std::string undated = "Subject: x\r\n\r\nbody";
  struct Case {
    const char* label;
    std::string message;
    std::vector<std::string> flags;
    std::string line;
    std::string answer;
    std::string expected;
  };
  // The Date header "Tue, 5 Mar 2024 14:07:31 +0100" becomes the APPEND date "05-Mar-2024 14:07:31
  // +0100": weekday dropped, day padded to two digits, zone kept. Without a Date header the
  // argument is left out. In the format strings, {{{}}} prints the number inside literal braces,
  // for example {18} for the undated message.
  const std::vector<Case> cases = {
      {"flags and date", dated, {"Seen", "Draft"},
       fmt::format("APPEND \"Sent\" (\\Seen \\Draft) \"05-Mar-2024 14:07:31 +0100\" {{{}}}", dated.size()),
       "+ go\r\n", "ok"},
      {"no flags, no date", undated, {}, fmt::format("APPEND \"Sent\" {{{}}}", undated.size()), "+ go\r\n", "ok"},
      {"empty message", "", {"$Label1"}, "APPEND \"Sent\" ($Label1) {0}", "+ go\r\n", "ok"},
      {"early NO instead of the continuation", undated, {}, fmt::format("APPEND \"Sent\" {{{}}}", undated.size()),
       "{tag} NO [TRYCREATE] Mailbox doesn't exist: Sent\r\n", "could not append mail to mailbox"},
  };
  for (const Case& c : cases) {
    PeerScript s = session_with(kPlainGreeting);
    exchange(s, "{tag} " + c.line, c.answer);
    // The message is expected just after a "+" answer. On the early NO the script goes straight on
    // to the logout, so a client that sent the message anyway would break it. The empty message
    // still needs its closing CRLF.
    if (c.answer.starts_with("+")) s.expect_raw(c.message + "\r\n").send("{tag} OK [APPENDUID 7 12] Append completed\r\n");
    logged_out_on_retire(s);
    FakePeer peer(s);
    auto adapter = peer_adapter(peer.port());
    EXPECT_EQ(run_op(adapter, [&](const ImapAdapter& a) { return a.append_message("Sent", c.message, c.flags); }),
              c.expected)
        << c.label;
    EXPECT_TRUE(peer.finish()) << c.label << ": " << peer.finish().error().message;
  }
}

// The first delete's lookup fails: the delete fails with its text and the
// cell stays empty, so the next delete looks again, finds the trash and
// moves there. A mailbox that is the trash (in any letter case) is emptied
// for good instead; with no trash at all deletes are for good too.
TEST_F(ChangeTest, TrashLookupFailureThenSuccessAndDeletesForGood) {
  const std::vector<std::string> seven = {"7"};
  {
    // This one script spans both run_ops calls below. It has two LIST exchanges, not three: the
    // second lookup succeeds and the last delete uses the stored result.
    PeerScript s = session_with(kPlainGreeting);
    exchange(s, "{tag} LIST \"\" *", "{tag} NO [UNAVAILABLE] Temporary failure\r\n");
    exchange(s, "{tag} LIST \"\" *",
             "* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren) \".\" INBOX.Trash\r\n"
             "{tag} OK List completed\r\n");
    exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
    // INBOX.Trash carries no \Trash attribute here, so it is recognised by its name.
    exchange(s, "{tag} UID MOVE 7 \"INBOX.Trash\"", kOk);
    // The mailbox name goes out as the caller spelled it, though LIST gave INBOX.Trash. Since the
    // two match apart from letter case, STORE and EXPUNGE follow with no move: moving the message
    // into its own mailbox would not get rid of it.
    exchange(s, "{tag} SELECT \"inbox.trash\"", kSelectOk);
    exchange(s, "{tag} UID STORE 7 +FLAGS (\\Deleted)", kOk);
    exchange(s, "{tag} EXPUNGE", kOk);
    logged_out_on_retire(s);
    FakePeer peer(s);
    auto adapter = peer_adapter(peer.port());
    AdapterOp del = [&](const ImapAdapter& a) { return a.delete_messages_batch("INBOX", seven); };
    // Keeping the pool leaves the connection open for the next run_ops call. Otherwise the session
    // would end here, with most of the script still unplayed.
    auto first = run_ops(adapter, {del}, /*keep_pool=*/true);
    EXPECT_EQ(first, (std::vector<std::string>{"no response: [UNAVAILABLE] Temporary failure"}));
    // A failed lookup must not be stored as "no trash", or later deletes would remove messages for
    // good where a trash exists.
    EXPECT_EQ(adapter.trash_folder->get(), nullptr);
    auto then = run_ops(adapter, {del, [](const ImapAdapter& a) { return a.delete_message("inbox.trash", "7"); }});
    EXPECT_EQ(then, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  }
  std::filesystem::remove_all(home_.cache());  // the protocol log so far
  {
    // Neither mailbox is marked or named as trash. The delete is therefore final, and with UIDPLUS
    // its expunge is limited to UID 7.
    PeerScript s = session_with(kUidplusGreeting);
    exchange(s, "{tag} LIST \"\" *", "* LIST () \"/\" INBOX\r\n* LIST () \"/\" Work\r\n{tag} OK List completed\r\n");
    exchange(s, "{tag} SELECT \"Work\"", kSelectOk);
    exchange(s, "{tag} UID STORE 7 +FLAGS (\\Deleted)", kOk);
    exchange(s, "{tag} UID EXPUNGE 7", kOk);
    logged_out_on_retire(s);
    FakePeer peer(s);
    auto adapter = peer_adapter(peer.port());
    EXPECT_EQ(run_op(adapter, [](const ImapAdapter& a) { return a.delete_message("Work", "7"); }), "ok");
    EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
    ASSERT_NE(adapter.trash_folder->get(), nullptr);
    // An empty optional, unlike the null pointer after the failed lookup above: the question has
    // been answered, and the answer is that there is no trash.
    EXPECT_EQ(*adapter.trash_folder->get(), std::nullopt);
    EXPECT_TRUE(protocol_log_texts().empty());
  }
}

// After a move the moved messages' rows of the source mailbox leave the
// cache; other rows, and the same UIDs in other mailboxes, stay. A failed
// move leaves the cache alone.
TEST_F(ChangeTest, MoveDropsOnlyTheMovedRowsFromTheCache) {
  // Reads the cache back as "mailbox/uid" texts in a fixed order, so they can be compared as a
  // list. If the cache can't be opened or queried the list comes back empty, which fails the final
  // comparison.
  auto cached = [](const std::string& account) {
    std::vector<std::string> rows;
    auto conn = open_mail_cache(account);
    if (!conn) return rows;
    auto stmt = conn->prepare("SELECT mailbox, uid FROM messages ORDER BY mailbox, uid");
    if (!stmt) return rows;
    while (stmt->step().value_or(false)) rows.push_back(fmt::format("{}/{}", stmt->column_text(0), stmt->column_int64(1)));
    return rows;
  };
  PeerScript s = session_with(kPlainGreeting);
  exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
  exchange(s, "{tag} UID MOVE 10,11 \"Archive\"", kOk);
  exchange(s, "{tag} SELECT \"INBOX\"", kSelectOk);
  exchange(s, "{tag} UID MOVE 12 \"Nope\"", "{tag} NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  auto adapter = peer_adapter(peer.port());
  {
    // Opens the cache under the adapter's own account id, the one whose rows the move has to drop.
    // The connection is closed at the end of this block, before the moves run.
    auto conn = open_mail_cache(adapter.account_id);
    ASSERT_TRUE(conn);
    // UID 10 is there twice on purpose: UIDs are unique only within a mailbox, so a clean-up by
    // UID alone would also take the row of Archive.
    for (const char* row : {"('INBOX', 10)", "('INBOX', 11)", "('INBOX', 12)", "('Archive', 10)"}) {
      ASSERT_TRUE(conn->exec(std::string("INSERT INTO messages (mailbox, uid) VALUES ") + row));
    }
  }
  const std::vector<std::string> moved = {"10", "11"};
  auto outcome = run_ops(adapter, {
                                      [&](const ImapAdapter& a) { return a.move_messages_batch("INBOX", moved, "Archive"); },
                                      [](const ImapAdapter& a) { return a.move_message("INBOX", "12", "Nope"); },
                                  });
  EXPECT_EQ(outcome, (std::vector<std::string>{"ok", "no response: [TRYCREATE] Mailbox doesn't exist: Nope"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // INBOX/10 and INBOX/11 left with the successful move. INBOX/12 is still there because its move
  // was answered NO, and Archive/10 because it belongs to another mailbox.
  EXPECT_EQ(cached(adapter.account_id), (std::vector<std::string>{"Archive/10", "INBOX/12"}));
}

}  // namespace
}  // namespace velto::mail
