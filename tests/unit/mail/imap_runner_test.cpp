// The operation runner against a scripted peer: the simulated-offline
// refusal, which failures are retried, the error texts, and which sessions go
// back to the idle list.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/offline_switch.hpp"
#include "imap/session.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_runner.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using testing::logged_in;
using testing::logged_out_on_retire;
using testing::run_on_runtime;
using testing::peer_adapter;
using velto::test::FakePeer;
using velto::test::PeerScript;

// The step handed to the runner. It keeps no state of its own, so it can run again from the start
// on another session when the runner retries.
asio::awaitable<imap::ImapResult<std::uint32_t>> select_inbox(imap::Session& s) {
  auto op = s.select("INBOX");
  auto r = co_await std::move(op);
  // The error is passed on unchanged, because the runner decides by its kind and text whether to
  // try again.
  if (!r) co_return std::unexpected(r.error());
  co_return r->exists;
}

// Runs SELECT INBOX under the runner, then retires the pool (idle sessions
// are logged out, which shows which ones went back). Gives the exists count
// or the error text.
std::string run_select(const ImapAdapter& adapter) {
  return run_on_runtime([&]() -> asio::awaitable<std::string> {
    ImapSteps<std::uint32_t> steps = &select_inbox;
    auto op = run_imap_operation<std::uint32_t>(adapter, std::move(steps));
    auto r = co_await std::move(op);
    // The pool is retired after failures too, before the result is turned into text. Otherwise a
    // session returned after a refused command would not log out and its script would not finish.
    auto retire = retire_pool(adapter.account_id);
    co_await std::move(retire);
    co_return r ? fmt::format("exists {}", *r) : r.error().message;
  });
}

// The number before EXISTS is what select_inbox returns, so this answer becomes "exists 4". The
// tagged line has to come last, since it completes the command.
const std::string kSelectOk = "* 4 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK [READ-WRITE] Select completed\r\n";

// Script up to the SELECT command; each test adds the server's answer and what should then happen
// to the connection.
PeerScript selecting() { return logged_in().expect("{tag} SELECT \"INBOX\""); }

TEST(ImapRunner, SimulatedOfflineRefusesWithoutConnecting) {
  // No script is given because no connection is expected; the accepted count below confirms it.
  FakePeer peer(std::vector<PeerScript>{});
  set_simulated_offline(true);
  std::string out = run_select(peer_adapter(peer.port()));
  // The switch is not tied to this adapter, so it is turned off again before the checks and later
  // tests run online.
  set_simulated_offline(false);
  EXPECT_EQ(out, "simulated offline (test harness)");
  EXPECT_EQ(peer.accepted(), 0u);
  EXPECT_EQ(simulated_offline_error(), "simulated offline (test harness)");
}

TEST(ImapRunner, SucceedsAndReturnsTheSession) {
  PeerScript s = selecting().send(kSelectOk);
  // Only sessions in the idle list are logged out on retire, so expecting a logout here proves
  // that the runner gave the session back.
  logged_out_on_retire(s);
  FakePeer peer(s);
  EXPECT_EQ(run_select(peer_adapter(peer.port())), "exists 4");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

// One case of the table. The scripts are listed in connection order, and their number is also the
// number of connections expected: one means no retry, two means a single retry.
struct RetryCase {
  const char* label;
  std::vector<PeerScript> scripts;
  std::string expected;
};

TEST(ImapRunner, RetryTable) {
  runtime::Durations d = runtime::durations();
  // A stalled answer uses up the whole limit, so the case with two time-outs takes about 800 ms at
  // this setting.
  d.imap_op = 400ms;
  testing::ScopedDurations scoped(d);
  // Marks a session that must go back to the idle list. The script is taken by value, so the
  // logout is added to this case's copy.
  auto returned = [](PeerScript s) { return logged_out_on_retire(s); };
  // A command error on the second try gets the suffix "(after retry)", and a second time-out has
  // its own wording. A failed login on the second connection keeps its plain text, since the
  // operation itself never ran again.
  const std::vector<RetryCase> cases = {
      {"NO is answered at once; the session goes back",
       {returned(selecting().send("{tag} NO Mailbox doesn't exist: INBOX\r\n"))},
       "no response: Mailbox doesn't exist: INBOX"},
      {"BAD unknown command, then success; the first session is closed",
       {selecting().send("{tag} BAD Error in IMAP command: Unknown command\r\n").expect_close(),
        returned(selecting().send(kSelectOk))},
       "exists 4"},
      {"BAD with syntax error in capitals is retried",
       {selecting().send("{tag} BAD SYNTAX ERROR in arguments\r\n").expect_close(),
        returned(selecting().send("{tag} BAD SYNTAX ERROR in arguments\r\n"))},
       "bad response: SYNTAX ERROR in arguments (after retry)"},
      {"BAD about invalid arguments is not retried",
       {returned(selecting().send("{tag} BAD Invalid arguments\r\n"))},
       "bad response: Invalid arguments"},
      {"two time-outs", {selecting().stall(), selecting().stall()}, "IMAP op timed out after retry"},
      {"a time-out, then success", {selecting().stall(), returned(selecting().send(kSelectOk))}, "exists 4"},
      {"lost connection, then the second login fails: no suffix",
       {selecting().drop(),
        PeerScript()
            .send(testing::kGreeting)
            .expect("{tag} LOGIN \"u\" \"p\"")
            .send("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
            .expect_close()},
       "IMAP login: no response: [AUTHENTICATIONFAILED] Authentication failed."},
      // The second session's exchange broke: it is closed, not offered back.
      {"lost twice", {selecting().drop(), selecting().drop()}, "connection lost (after retry)"},
      {"garbled answer, then success",
       {selecting().send("* 4 EXISTS\r\n{tag} WHAT\x01\r\n").expect_close(), returned(selecting().send(kSelectOk))},
       "exists 4"},
  };
  // Each case gets a fresh peer, so the accepted count and any unfinished script belong to that
  // case alone.
  for (const auto& c : cases) {
    FakePeer peer(c.scripts);
    EXPECT_EQ(run_select(peer_adapter(peer.port())), c.expected) << c.label;
    auto finished = peer.finish();
    EXPECT_TRUE(finished) << c.label << ": " << finished.error().message;
    // Catches both a missing retry and a third attempt, which the error text alone might not show.
    EXPECT_EQ(peer.accepted(), c.scripts.size()) << c.label;
  }
}

TEST(ImapRunner, RetryableErrors) {
  using imap::ErrorKind;
  struct Case {
    imap::ImapError error;
    bool retry;
  };
  // The io, connection_lost and parse rows are retried, while for bad the text decides, whatever
  // its capitals: "SYNTAX ERROR" matches, but "syntax" and "error" joined by a tab do not. The
  // same words under no are not retried, because the kind is considered as well.
  const std::vector<Case> cases = {
      {{ErrorKind::io, "read: reset"}, true},
      {{ErrorKind::connection_lost, "connection closed"}, true},
      {{ErrorKind::parse, "bad token"}, true},
      {{ErrorKind::bad, "Could Not Parse command"}, true},
      {{ErrorKind::bad, "Error in IMAP command: Unknown command."}, true},
      {{ErrorKind::bad, "SYNTAX ERROR"}, true},
      {{ErrorKind::bad, "failed to parse command line"}, true},
      {{ErrorKind::bad, "Invalid arguments"}, false},
      {{ErrorKind::bad, "syntax\terror"}, false},
      {{ErrorKind::no, "unknown command"}, false},
      {{ErrorKind::validate, "line break"}, false},
      {{ErrorKind::append_refused, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_imap_error(c.error), c.retry) << c.error.display();
}

TEST(ImapRunner, ResolvesTrashFolderFromList) {
  // "Deleted Items" is listed before Trash, and neither carries an attribute marking its purpose.
  // The expected result therefore shows a choice by name that does not simply take the first
  // likely folder.
  PeerScript s = logged_in()
                     .expect("{tag} LIST \"\" *")
                     .send("* LIST (\\HasNoChildren) \"/\" \"Deleted Items\"\r\n"
                           "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                           "* LIST (\\HasNoChildren) \"/\" Trash\r\n"
                           "{tag} OK List completed\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  auto adapter = peer_adapter(peer.port());
  auto out = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto op = resolve_trash_folder(adapter);
    auto r = co_await std::move(op);
    // Retiring comes before the error check, so the session is logged out on either path.
    auto retire = retire_pool(adapter.account_id);
    co_await std::move(retire);
    if (!r) co_return r.error().message;
    // Success may still hold no folder, so the placeholder keeps "nothing found" apart from an
    // error text.
    co_return r->value_or("<none>");
  });
  EXPECT_EQ(out, "Trash");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

}  // namespace
}  // namespace velto::mail
