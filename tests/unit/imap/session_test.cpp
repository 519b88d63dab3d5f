// The session against a scripted peer over loopback TLS: exact wire text,
// split literals, refusals, and calls cut short by a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "imap/session.hpp"
#include "net/tls_stream.hpp"
#include "runtime/deadline.hpp"
#include "support/fake_peer.hpp"
#include "unit/imap/session_harness.hpp"

namespace velto::imap {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;
using velto::test::FakePeer;
using velto::test::PeerScript;

// Runs the session against a peer that follows a script of expected commands and canned replies
// over loopback TLS. In each test a coroutine opens a session, makes its calls and hands a result
// back through run_coro; the test body then checks that result. Most tests finally ask the peer
// whether its script was followed, which is how exact wire text and unwanted extra commands are
// noticed. Failures inside a coroutine travel as ImapResult values up to the outer check. The
// shared greeting already lists capabilities, so no script needs a CAPABILITY exchange.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 IDLE MOVE] ready\r\n";

// Collects the protocol lines in order, with a prefix for the side that sent them. The observer
// captures this object's address, so a Log must stay in place and outlive the session that holds
// the observer.
struct Log {
  std::vector<std::string> lines;
  ProtocolObserver observer() {
    return [this](Direction d, std::string_view line) {
      // The text arrives as a view, so it is copied into a string of its own before being stored.
      lines.push_back(std::string(d == Direction::client ? "C: " : "S: ") + std::string(line));
    };
  }
};

// Connects to the peer on the coroutine's own executor, which run_coro makes a strand, and hands
// the stream to Session::start. That call deals with the greeting, so its errors (BYE, a tagged
// line, a closed connection) come out of here unchanged.
asio::awaitable<ImapResult<std::unique_ptr<Session>>> open(std::uint16_t port, ProtocolObserver observer = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = co_await net::TlsStream::connect_tls(executor, "localhost", port);
  // A failed connect has the network layer's error type; it is turned into an io error so that
  // callers see one error type.
  if (!stream) co_return imap_fail(ErrorKind::io, stream.error().message);
  co_return co_await Session::start(std::move(*stream), std::move(observer));
}

TEST(Session, LoginSelectFetchWithLiteralSplitAcrossReads) {
  // The script is a strict sequence, and {tag} stands for the tag of the current command. The body
  // literal is cut twice, after "Subj" and before the blank line, and the envelope follows in the
  // same chunk group. The pieces hold 4 + 8 + 2 = 14 bytes, the announced length, so the session
  // must join reads before parsing goes on.
  FakePeer peer(PeerScript()
                    .send(kGreeting)
                    .expect("{tag} LOGIN \"joe\" \"s3cret\"")
                    .send("{tag} OK [CAPABILITY IMAP4rev1 IDLE MOVE UIDPLUS QUOTA] Logged in\r\n")
                    .expect("{tag} SELECT \"INBOX\"")
                    .send("* FLAGS (\\Answered \\Seen)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n"
                          "* OK [UIDVALIDITY 1234] UIDs valid\r\n* OK [UIDNEXT 9] Predicted next UID\r\n"
                          "{tag} OK [READ-WRITE] Select completed\r\n")
                    .expect("{tag} UID FETCH 7 (UID ENVELOPE FLAGS BODY.PEEK[])")
                    .send_split({"* 3 FETCH (UID 7 FLAGS (\\Seen) BODY[] {14}\r\nSubj",
                                 "ect: x\r\n", "\r\n", " ENVELOPE (NIL \"x\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
                                 "{tag} OK Fetch completed\r\n"})
                    .expect_close());
  Log log;
  // A capturing lambda that is a coroutine reads its captures through the closure object. run_coro
  // keeps that object as its parameter until the io_context has run out, so the captures stay
  // valid across every co_await.
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::vector<FetchData>>> {
    auto session = co_await open(peer.port(), log.observer());
    if (!session) co_return std::unexpected(session.error());
    // Checks inside a coroutine must be EXPECT forms: the ASSERT forms expand to a plain return,
    // which a coroutine may not contain. Errors leave through co_return instead.
    EXPECT_TRUE((*session)->has_capability("idle"));
    // QUOTA is missing from the greeting and appears first in the code of the LOGIN reply. The
    // pair of checks around login() shows that the later list takes effect.
    EXPECT_FALSE((*session)->has_capability("QUOTA"));
    if (auto r = co_await (*session)->login("joe", "s3cret"); !r) co_return std::unexpected(r.error());
    EXPECT_TRUE((*session)->has_capability("QUOTA")) << "capabilities of the LOGIN response code";
    auto st = co_await (*session)->select("INBOX");
    if (!st) co_return std::unexpected(st.error());
    // These values come from different places: the count from an untagged EXISTS line, the two UID
    // values from codes of untagged OK lines, and the read-only state from the code of the tagged
    // OK.
    EXPECT_EQ(st->exists, 3u);
    EXPECT_EQ(st->uid_validity, 1234u);
    EXPECT_EQ(st->uid_next, 9u);
    EXPECT_FALSE(st->read_only);
    auto f = co_await (*session)->uid_fetch("7", "(UID ENVELOPE FLAGS BODY.PEEK[])");
    EXPECT_FALSE((*session)->is_broken());
    co_return f;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_EQ(outcome->size(), 1u);
  const FetchData& item = (*outcome)[0];
  EXPECT_EQ(item.uid, 7u);
  // The request says BODY.PEEK[] but the reply names the item BODY[], so the whole message is
  // looked up under the empty section name.
  ASSERT_NE(item.section(""), nullptr);
  EXPECT_EQ(*item.section(""), "Subject: x\r\n\r\n");
  ASSERT_TRUE(item.envelope);
  EXPECT_EQ(item.envelope->subject, "x");
  // The second finish() runs just when the first one reported a failure, since gtest evaluates a
  // streamed message on failure alone. It therefore has to be callable again.
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;

  // The password must not reach an observer in any line, not just in the LOGIN line checked below.
  for (const std::string& line : log.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  ASSERT_GE(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[1], "C: A0001 LOGIN \"joe\" ***");
  EXPECT_EQ(peer.received(0).find("CAPABILITY"), std::string::npos) << "capabilities are never asked for";
}

TEST(Session, StalledResponseIsCutByTheDeadlineAndTheSessionIsBroken) {
  FakePeer peer(PeerScript().send(kGreeting).expect("{tag} NOOP").stall());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::string>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    // The deadline cancels the call while its reply is outstanding. That reply could still arrive
    // and be taken for the answer to a later command, so the session has to give itself up.
    auto timed = co_await runtime::with_deadline((*session)->noop(), 200ms);
    EXPECT_FALSE(timed.has_value()) << "the stalled NOOP must time out";
    EXPECT_TRUE((*session)->is_broken());
    // A broken session answers with an error of its own instead of waiting on the stalled peer;
    // the exact text is checked after the run.
    auto again = co_await (*session)->noop();
    EXPECT_FALSE(again.has_value());
    co_return std::string(again ? "" : again.error().display());
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "io: session is closed");
  ASSERT_TRUE(peer.finish());
}

TEST(Session, DeadlineInsideAPartlyReceivedLiteralBreaksTheSession) {
  // The literal announces 100 bytes but 15 arrive, so 85 are still owed when the deadline strikes.
  // After that nobody can tell where the next response starts, and the session cannot be used
  // again.
  FakePeer peer(PeerScript()
                    .send(kGreeting)
                    .expect("{tag} UID FETCH 1 BODY.PEEK[]")
                    .send("* 1 FETCH (UID 1 BODY[] {100}\r\nonly part of it")
                    .stall());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<bool>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    auto timed = co_await runtime::with_deadline((*session)->uid_fetch("1", "BODY.PEEK[]"), 200ms);
    EXPECT_FALSE(timed.has_value());
    co_return (*session)->is_broken();
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(*outcome);
  ASSERT_TRUE(peer.finish());
}

TEST(Session, DataBeforeTheIdleContinuationIsReportedFirst) {
  // The EXPUNGE comes while idle_start is still waiting for the "+" line. It has to be kept and
  // handed out by the following idle_wait, or the caller would miss a removed message.
  FakePeer peer(PeerScript()
                    .send(kGreeting)
                    .expect("{tag} IDLE")
                    .send("* 2 EXPUNGE\r\n+ idling\r\n")
                    .expect("DONE")
                    .send("{tag} OK Idle completed.\r\n")
                    .expect_close());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<bool>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    if (auto r = co_await (*session)->idle_start(); !r) co_return std::unexpected(r.error());
    auto data = co_await (*session)->idle_wait(10s);
    if (!data) co_return std::unexpected(data.error());
    // There are two layers: the first star opens the result, the second the optional that is empty
    // after a quiet wait. has_value() is tested first because the second star needs a value.
    bool expunge = data->has_value() && std::holds_alternative<ExpungeData>(**data);
    if (auto r = co_await (*session)->idle_done(); !r) co_return std::unexpected(r.error());
    co_return expunge;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(*outcome);
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
}

// Each row: what the peer answers to one NOOP, the error the caller sees and
// whether the session may still be used.
TEST(Session, FailureKinds) {
  // The script is stored by value in the row, so each row describes its own connection from
  // greeting to end.
  struct Case {
    const char* name;
    PeerScript script;
    const char* error;
    bool broken;
  };
  // NO and BAD are complete answers to the command, so the session stays usable. In the other rows
  // the connection is gone or the stream no longer matches the command, and the session is broken.
  // In the garbage row offset 11 is the place just after MAYBE: 5 characters of tag, 1 space, 5 of
  // the word. A change in tag length would change that expected text.
  Case cases[] = {
      {"NO", PeerScript().send(kGreeting).expect("{tag} NOOP").send("{tag} NO [ALERT] not now\r\n").stall(),
       "no response: [ALERT] not now", false},
      {"BAD", PeerScript().send(kGreeting).expect("{tag} NOOP").send("{tag} BAD Error in IMAP command: Unknown command\r\n").stall(),
       "bad response: Error in IMAP command: Unknown command", false},
      {"dropped", PeerScript().send(kGreeting).expect("{tag} NOOP").drop(), "connection lost", true},
      {"BYE then close", PeerScript().send(kGreeting).expect("{tag} NOOP").send("* BYE shutting down\r\n").drop(),
       "connection lost", true},
      {"garbage", PeerScript().send(kGreeting).expect("{tag} NOOP").send("{tag} MAYBE\r\n").stall(),
       "parse: expected OK, NO or BAD at offset 11", true},
      {"foreign tag", PeerScript().send(kGreeting).expect("{tag} NOOP").send("Z999 OK done\r\n").stall(),
       "parse: unexpected tag Z999", true},
      {"continuation out of turn", PeerScript().send(kGreeting).expect("{tag} NOOP").send("+ go on\r\n").stall(),
       "parse: unexpected continuation request", true},
  };
  for (Case& c : cases) {
    FakePeer peer(c.script);
    auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::pair<std::string, bool>>> {
      auto session = co_await open(peer.port());
      if (!session) co_return std::unexpected(session.error());
      auto r = co_await (*session)->noop();
      EXPECT_FALSE(r.has_value()) << c.name;
      // Both facts are copied out here because the session is destroyed when the coroutine ends.
      co_return std::pair<std::string, bool>(r ? "" : r.error().display(), (*session)->is_broken());
    });
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(outcome->first, c.error) << c.name;
    EXPECT_EQ(outcome->second, c.broken) << c.name;
  }
}

TEST(Session, GreetingForms) {
  struct Case {
    const char* name;
    PeerScript script;
    const char* error;  // "" when the session starts
  };
  // PREAUTH is accepted as a start like OK. BYE is reported as a lost connection although the peer
  // has not closed yet, and a tagged line is refused even though its status is OK.
  Case cases[] = {
      {"PREAUTH", PeerScript().send("* PREAUTH [CAPABILITY IMAP4rev1] hi\r\n").expect_close(), ""},
      {"BYE", PeerScript().send("* BYE too many connections\r\n").expect_close(), "connection lost"},
      {"closed", PeerScript().drop(), "connection lost"},
      {"tagged", PeerScript().send("a1 OK hi\r\n").expect_close(), "parse: expected the server's greeting"},
  };
  for (Case& c : cases) {
    FakePeer peer(c.script);
    auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<void>> {
      auto session = co_await open(peer.port());
      if (!session) co_return std::unexpected(session.error());
      co_return ImapResult<void>{};
    });
    // Success is mapped to an empty string so that it can be compared with the "" of the PREAUTH
    // row.
    EXPECT_EQ(outcome ? std::string() : outcome.error().display(), c.error) << c.name;
    // In the BYE and tagged rows the script ends by expecting a close, so this also shows that a
    // refused greeting makes the client hang up.
    EXPECT_TRUE(peer.finish()) << c.name;
  }
}

TEST(Session, AppendSendsTheLiteralAfterTheContinuation) {
  // The last visible character takes two bytes in UTF-8. The announced length must count bytes: 11
  // + 4 + 5 + 2 + 2 = 24, where counting characters would give 23.
  const std::string message = "Subject: hi\r\n\r\nbody \xc3\xa4\r\n";
  // An EXISTS line comes before the "+", so the client must read past it and not take it for leave
  // to send. The raw part is the message plus one more line end, which closes the command line and
  // is not counted in the literal's length.
  FakePeer peer(PeerScript()
                    .send(kGreeting)
                    .expect("{tag} APPEND \"Sent \\\"Items\\\"\" (\\Seen) \"05-Mar-2024 10:00:00 +0100\" {" +
                            std::to_string(message.size()) + "}")
                    .send("* 4 EXISTS\r\n+ Ready for literal data\r\n")
                    .expect_raw(message + "\r\n")
                    .send("{tag} OK [APPENDUID 77 12] Append completed.\r\n")
                    .expect_close());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::optional<AppendUid>>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    const std::vector<std::string> flags = {"\\Seen"};
    // The quotes in the mailbox name go out escaped with backslashes, as the script expects.
    co_return co_await (*session)->append("Sent \"Items\"", flags, "05-Mar-2024 10:00:00 +0100", message);
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The call can succeed without an APPENDUID code, so a second layer is tested before the UID
  // values are read.
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->uid_validity, 77u);
  EXPECT_EQ((*outcome)->uid, 12u);
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(Session, AppendRefusals) {
  struct Case {
    const char* name;
    PeerScript script;
    const char* error;
    bool broken;
  };
  // A refusal before the literal gives the fixed append text, whether the server said NO or hung
  // up; the broken flag tells these apart. After the literal was accepted, a NO is reported like
  // that of other commands. In the first row the peer expects NOOP right after its NO, so sending
  // the "x" anyway would break the script.
  Case cases[] = {
      {"tagged NO instead of continuation",
       PeerScript().send(kGreeting).expect("{tag} APPEND \"Nope\" {1}").send("{tag} NO [TRYCREATE] Mailbox doesn't exist\r\n")
           .expect("{tag} NOOP").send("{tag} OK\r\n").expect_close(),
       "could not append mail to mailbox", false},
      {"connection closed instead of continuation",
       PeerScript().send(kGreeting).expect("{tag} APPEND \"Nope\" {1}").drop(), "could not append mail to mailbox", true},
      {"NO after the literal",
       PeerScript().send(kGreeting).expect("{tag} APPEND \"Nope\" {1}").send("+ go\r\n").expect_raw("x\r\n")
           .send("{tag} NO [OVERQUOTA] Quota exceeded\r\n").expect("{tag} NOOP").send("{tag} OK\r\n").expect_close(),
       "no response: [OVERQUOTA] Quota exceeded", false},
  };
  for (Case& c : cases) {
    FakePeer peer(c.script);
    auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::pair<std::string, bool>>> {
      auto session = co_await open(peer.port());
      if (!session) co_return std::unexpected(session.error());
      // With no flags and no date both parts are left out of the command, not sent as empty ones.
      // The one-byte message gives the "{1}" in the scripts.
      auto r = co_await (*session)->append("Nope", {}, std::nullopt, "x");
      EXPECT_FALSE(r.has_value()) << c.name;
      // Read before the NOOP below, so that the value describes the state the append left behind.
      bool broken = (*session)->is_broken();
      if (!broken) {
        // This NOOP must match the script: the two rows with broken set to false expect it, while
        // the dropped row has no peer left to answer.
        EXPECT_TRUE(co_await (*session)->noop()) << c.name << ": the session goes on";
      }
      co_return std::pair<std::string, bool>(r ? "" : r.error().display(), broken);
    });
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(outcome->first, c.error) << c.name;
    EXPECT_EQ(outcome->second, c.broken) << c.name;
    EXPECT_TRUE(peer.finish()) << c.name << ": " << peer.finish().error().message;
  }
}

TEST(Session, RefusedArgumentsSendNothing) {
  // NOOP is the first command the peer expects. If a refused call below had written even one line,
  // the peer would meet that instead.
  FakePeer peer(PeerScript().send(kGreeting).expect("{tag} NOOP").send("{tag} OK\r\n").expect_close());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::vector<std::string>>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    Session& s = **session;
    std::vector<std::string> errors;
    // The space and the closing parenthesis would end the flag list early and turn the rest into
    // further command text, which is why the flag is refused whole.
    const std::vector<std::string> bad_flags = {"\\Seen )"};
    auto note = [&](const ImapError& e) { errors.push_back(e.display()); };
    // The line end would cut the command in two, and the second half would reach the server as a
    // command of its own.
    if (auto r = co_await s.select("IN\r\nBOX"); !r) note(r.error());
    if (auto r = co_await s.uid_fetch("1 BODY[]", "(UID)"); !r) note(r.error());
    if (auto r = co_await s.uid_store("1", StoreMode::add, bad_flags); !r) note(r.error());
    // A "{3}" at the end of a line would make the server wait for 3 more bytes that the client
    // never sends.
    if (auto r = co_await s.uid_search("TEXT {3}"); !r) note(r.error());
    if (auto r = co_await s.rename("a", "b\n"); !r) note(r.error());
    if (auto r = co_await s.append("INBOX", bad_flags, std::nullopt, "m"); !r) note(r.error());
    // Argument errors are found before anything goes out, so they must not cost the caller the
    // connection.
    EXPECT_FALSE(s.is_broken());
    // A success notes nothing, so the list compared below holds exactly the six refusals, in call
    // order.
    if (auto r = co_await s.noop(); !r) note(r.error());
    co_return errors;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, (std::vector<std::string>{
                          "validate: mailbox name holds a CR, LF or NUL character",
                          "validate: invalid UID set: 1 BODY[]",
                          "validate: invalid flag: \\Seen )",
                          "validate: search criteria may not hold a literal",
                          "validate: new mailbox name holds a CR, LF or NUL character",
                          "validate: invalid flag: \\Seen )",
                      }));
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(Session, IdleWaitsForAnyUntaggedLineThenDone) {
  // Two IDLE rounds on one connection: the first with data, the second quiet. In the first, a
  // RECENT line comes between DONE and the tagged OK, and idle_done has to read past it to finish
  // the round.
  FakePeer peer(PeerScript()
                    .send(kGreeting)
                    .expect("{tag} IDLE")
                    .send("+ idling\r\n")
                    .send("* 5 EXISTS\r\n")
                    .expect("DONE")
                    .send("* 1 RECENT\r\n{tag} OK Idle completed.\r\n")
                    .expect("{tag} IDLE")
                    .send("+ idling\r\n")
                    .expect("DONE")
                    .send("{tag} OK Idle completed.\r\n")
                    .expect_close());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<void>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    Session& s = **session;
    if (auto r = co_await s.idle_start(); !r) co_return std::unexpected(r.error());
    // The peer expects DONE next, so the refused NOOP must not have been sent. The session also
    // stays in its idle state, as the wait below still works.
    EXPECT_FALSE((co_await s.noop()).has_value()) << "no command while idling";
    auto data = co_await s.idle_wait(10s);
    if (!data) co_return std::unexpected(data.error());
    EXPECT_TRUE(data->has_value() && std::holds_alternative<ExistsData>(**data));
    if (auto r = co_await s.idle_done(); !r) co_return std::unexpected(r.error());
    // A quiet wait ends at its limit and leaves the session whole.
    if (auto r = co_await s.idle_start(); !r) co_return std::unexpected(r.error());
    // The limit passed to idle_wait is part of normal use: when it runs out the call succeeds with
    // an empty optional, and idle_done can still end the round.
    auto quiet = co_await s.idle_wait(50ms);
    if (!quiet) co_return std::unexpected(quiet.error());
    EXPECT_FALSE(quiet->has_value());
    EXPECT_FALSE(s.is_broken());
    if (auto r = co_await s.idle_done(); !r) co_return std::unexpected(r.error());
    co_return ImapResult<void>{};
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(Session, IdleWaitAbandonedByTheCallerBreaksTheSession) {
  FakePeer peer(PeerScript().send(kGreeting).expect("{tag} IDLE").send("+ idling\r\n").stall());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<bool>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    if (auto r = co_await (*session)->idle_start(); !r) co_return std::unexpected(r.error());
    // The inner limit of one hour is not reached; the outer deadline cancels the call after 100
    // ms. Unlike a wait that ends at its own limit, a cancelled one breaks the session. Callers
    // wanting a bounded idle should pass the bound to idle_wait.
    auto timed = co_await runtime::with_deadline((*session)->idle_wait(1h), 100ms);
    EXPECT_FALSE(timed.has_value());
    co_return (*session)->is_broken();
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(*outcome);
  ASSERT_TRUE(peer.finish());
}

TEST(Session, TypedResultsOfTheMailboxCommands) {
  // One connection runs the commands in order, so a reply left unread by one call would upset the
  // next. The second mailbox name comes as a literal of 5 bytes with a quote inside, and the later
  // COPY must send the same name back quoted and escaped.
  FakePeer peer(PeerScript()
                    .send(kGreeting)
                    .expect("{tag} LIST \"\" *")
                    .send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Trash) \"/\" {5}\r\nTr\"sh\r\n"
                          "{tag} OK List completed\r\n")
                    .expect("{tag} UID SEARCH UNSEEN")
                    .send("* SEARCH 3 9\r\n* SEARCH 11\r\n{tag} OK Search completed\r\n")
                    .expect("{tag} UID STORE 3,9 +FLAGS (\\Deleted)")
                    .send("* 1 FETCH (UID 3 FLAGS (\\Deleted))\r\n* 2 FETCH (UID 9 FLAGS (\\Deleted))\r\n{tag} OK Store\r\n")
                    .expect("{tag} UID COPY 3,9 \"Tr\\\"sh\"")
                    .send("{tag} OK [COPYUID 5 3,9 20:21] Copy completed\r\n")
                    .expect("{tag} EXPUNGE")
                    .send("* 2 EXPUNGE\r\n* 1 EXPUNGE\r\n{tag} OK Expunge completed\r\n")
                    .expect("{tag} GETQUOTAROOT \"INBOX\"")
                    .send("* QUOTAROOT INBOX \"User quota\"\r\n* QUOTA \"User quota\" (STORAGE 1050 1000)\r\n{tag} OK\r\n")
                    .expect("{tag} EXAMINE \"INBOX\"")
                    .send("* 0 EXISTS\r\n{tag} OK [READ-ONLY] Examine completed\r\n")
                    .expect("{tag} LOGOUT")
                    .send("* BYE Logging out\r\n{tag} OK Logout completed.\r\n")
                    .expect_close());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<void>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    Session& s = **session;
    auto list = co_await s.list("", "*");
    if (!list) co_return std::unexpected(list.error());
    EXPECT_EQ(list->size(), 2u);
    // The size is tested again because the EXPECT above does not stop the coroutine, and indexing
    // a shorter list would be undefined.
    if (list->size() == 2) {
      EXPECT_EQ((*list)[1].mailbox, "Tr\"sh");
    }
    auto ids = co_await s.uid_search("UNSEEN");
    if (!ids) co_return std::unexpected(ids.error());
    // The server split its hits over two SEARCH lines; the session joins them in order of arrival.
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{3, 9, 11}));
    const std::vector<std::string> deleted = {"\\Deleted"};
    auto stored = co_await s.uid_store("3,9", StoreMode::add, deleted);
    if (!stored) co_return std::unexpected(stored.error());
    EXPECT_EQ(stored->size(), 2u);
    auto copied = co_await s.uid_copy("3,9", "Tr\"sh");
    if (!copied) co_return std::unexpected(copied.error());
    EXPECT_TRUE(copied->has_value() && (*copied)->destination_set == "20:21");
    auto gone = co_await s.expunge();
    if (!gone) co_return std::unexpected(gone.error());
    // The order must stay as sent, because an expunge renumbers the messages after it. Removing 2
    // and then 1 takes the first two messages, while 1 and then 2 would take the first and the
    // third.
    EXPECT_EQ(*gone, (std::vector<std::uint32_t>{2, 1}));
    auto quota = co_await s.getquotaroot("INBOX");
    if (!quota) co_return std::unexpected(quota.error());
    EXPECT_EQ(quota->roots.size(), 1u);
    // The size is tested first, so && keeps the indexing away from an empty list. The answer is
    // put together from two kinds of untagged line, QUOTAROOT for the names and QUOTA for the
    // figures.
    EXPECT_TRUE(quota->quotas.size() == 1 && quota->quotas[0].resources[0].usage == 1050u);
    auto ex = co_await s.examine("INBOX");
    if (!ex) co_return std::unexpected(ex.error());
    EXPECT_TRUE(ex->read_only);
    // No UIDVALIDITY was sent for this mailbox, so the field stays empty rather than holding zero.
    EXPECT_EQ(ex->uid_validity, std::nullopt);
    // The BYE during LOGOUT is expected and must not be reported as a lost connection, unlike the
    // BYE that answers a NOOP in FailureKinds.
    if (auto r = co_await s.logout(); !r) co_return std::unexpected(r.error());
    EXPECT_TRUE(s.is_broken()) << "a logged-out session is not reused";
    co_return ImapResult<void>{};
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(Session, IssueAndCollectApart) {
  FakePeer peer(PeerScript()
                    .send(kGreeting)
                    .expect("{tag} UID FETCH 1:* (UID)")
                    .send("* 1 FETCH (UID 4)\r\n* 3 EXISTS\r\n{tag} OK done\r\n")
                    .expect_close());
  auto outcome = run_coro([&]() -> asio::awaitable<ImapResult<std::size_t>> {
    auto session = co_await open(peer.port());
    if (!session) co_return std::unexpected(session.error());
    Session& s = **session;
    // issue() sends the command and returns its tag without waiting for the reply; collect() with
    // that tag then reads up to the tagged line. The two must be paired before another command is
    // sent.
    auto tag = co_await s.issue(cmd::uid_fetch("1:*", "(UID)"));
    if (!tag) co_return std::unexpected(tag.error());
    // The NOOP is refused locally while a reply is outstanding. The script has no NOOP, so sending
    // it would show up in finish().
    EXPECT_FALSE((co_await s.noop()).has_value()) << "one command at a time";
    auto got = co_await s.collect(*tag);
    if (!got) co_return std::unexpected(got.error());
    // Both the FETCH and the EXISTS line are collected. fetches_of then picks out the single
    // FETCH, which gives the 1 checked at the end. This check comes first because the next line
    // moves the collected reply away.
    EXPECT_EQ(got->untagged.size(), 2u);
    co_return fetches_of(std::move(*got)).size();
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, 1u);
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
}

}  // namespace
}  // namespace velto::imap
