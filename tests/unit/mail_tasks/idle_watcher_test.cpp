// The IDLE watcher against the scripted peer: the exact wire of a cycle, the
// event texts, every failure text, the reconnect waits and the return to
// health, all with scaled limits.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/offline_switch.hpp"
#include "mail/idle_watcher.hpp"
#include "support/fake_peer.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail_tasks/task_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::FakePeerOptions;
using test::PeerScript;
using testing::logged_in;
using testing::ScopedDurations;
using testing::TaskBench;

// Starts from the current limits and shortens the waits that a failure case has to sit through.
// Tests that need other values change the returned copy before they pass it to ScopedDurations.
runtime::Durations watcher_limits() {
  runtime::Durations d = runtime::durations();
  d.idle_connect = 5000ms;  // a first TLS handshake under the sanitizers on a loaded machine takes a while
  d.idle_step = 300ms;
  d.idle_cycle = 300ms;
  d.idle_reconnect_initial = 60s;  // a failing watcher waits until the test stops it
  d.idle_reconnect_max = 60s;
  return d;
}

AccountTasks::Body watch_body(std::shared_ptr<ImapAdapter> adapter, std::string mailbox,
                              runtime::BroadcastSender sender, WatcherProbe probe) {
  // The closure holds the shared pointer, so the adapter lives as long as the task body does,
  // after start() has returned. The scope is handed over by move, while the sender and the probe
  // are captured by value.
  return [adapter, mailbox, sender, probe](TaskScope scope) {
    return idle_watcher(adapter->account_id, mailbox, *adapter, sender, std::move(scope), probe);
  };
}

// Starts a watcher for `mailbox` on the peer's port under the bench.
void start(TaskBench& bench, const std::string& account_id, std::uint16_t port, const std::string& mailbox = "INBOX",
           WatcherProbe probe = {}) {
  auto adapter = std::make_shared<ImapAdapter>(testing::peer_adapter(port, account_id));
  // A failed ASSERT in a helper returns from the helper only; the test itself goes on and then
  // misses its first event.
  ASSERT_TRUE(bench.tasks().spawn(bench.tasks().scope_of(account_id),
                                  watch_body(adapter, mailbox, bench.sender(), std::move(probe))));
}

// `mailbox` is put in as finished JSON, quotes included, so a caller has to escape it first. The
// text is written out here and not taken from connection_state_event, which gives the events a
// second, separate source to be checked against. The doubled braces are how fmt writes a single
// one.
std::string connected(const std::string& id, const std::string& mailbox = "\"INBOX\"") {
  return fmt::format(R"({{"type":"connection_state","account_id":"{}","mailbox":{},"healthy":true,"reason":"idle connected"}})",
                     id, mailbox);
}

// Uses the real event function, so the escaping of `reason` follows it; the exact texts of that
// function are checked in the IdleWatcherEvents test.
std::string failed(const std::string& id, const std::string& reason) {
  return connection_state_event(id, "INBOX", false, reason);
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  // Binding with port 0 lets the system pick a free port, which getsockname then reads back. The
  // socket is closed without a call to listen, so a connect to that port finds no one there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The 2 messages reported here are the count that later EXAMINE answers are compared with.
const std::string kSelectOk = "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK [READ-WRITE] Select completed\r\n";

// Brings a script to the point just after SELECT, where the connected event is due.
PeerScript selected() { return logged_in().expect("{tag} SELECT \"INBOX\"").send(kSelectOk); }
// Goes one step further, to a server that has accepted IDLE; each case adds what happens next.
PeerScript idling() { return selected().expect("{tag} IDLE").send("+ idling\r\n"); }

TEST(IdleWatcherEvents, TextsKeepTheirKeyOrderAndEscapeStrings) {
  // The events are compared as raw text and not parsed, so a change in the order of the keys fails
  // too.
  EXPECT_EQ(connection_state_event("a1", "INBOX", true, "idle connected"),
            R"({"type":"connection_state","account_id":"a1","mailbox":"INBOX","healthy":true,"reason":"idle connected"})");
  EXPECT_EQ(connection_state_event("a1", "Say \"hi\"\\now", false, "IDLE SELECT x: no"),
            R"({"type":"connection_state","account_id":"a1","mailbox":"Say \"hi\"\\now","healthy":false,"reason":"IDLE SELECT x: no"})");
  // The first argument picks the type: true gives new_mail with the number of new messages, false
  // gives mailbox_changed.
  EXPECT_EQ(mailbox_change_event(true, "a1", "INBOX", 3), R"({"type":"new_mail","account_id":"a1","mailbox":"INBOX","count":3})");
  EXPECT_EQ(mailbox_change_event(false, "a1", "Archive", 0),
            R"({"type":"mailbox_changed","account_id":"a1","mailbox":"Archive","count":0})");
  // Not UTF-8: written as an empty string rather than failing the event.
  EXPECT_EQ(mailbox_change_event(false, "a1", "bad\xff", 0),
            R"({"type":"mailbox_changed","account_id":"a1","mailbox":"","count":0})");
}

TEST(IdleWatcher, CyclesReportGrowthAndQuietOrShrinkingMailboxes) {
  runtime::Durations d = watcher_limits();
  d.idle_step = 10s;  // the last IDLE waits for its answer until the stop
  ScopedDurations scoped(d);
  const std::string id = testing::unique_key();
  // SELECT gives 2 messages and the first EXAMINE 5, so new_mail counts 5 - 2 = 3; the EXISTS 3
  // seen during IDLE only ends the wait and would have given 1. The second EXAMINE gives 4, which
  // is less than 5, so the event is mailbox_changed with a count of 0.
  FakePeer peer(selected()
                    // Data arrives: the wait ends at once; the count comes from EXAMINE.
                    .expect("{tag} IDLE")
                    .send("+ idling\r\n* 3 EXISTS\r\n")
                    .expect("DONE")
                    .send("{tag} OK Idle completed\r\n")
                    .expect("{tag} EXAMINE \"INBOX\"")
                    .send("* 5 EXISTS\r\n{tag} OK [READ-ONLY] Examine completed\r\n")
                    // A quiet cycle ends after idle_cycle; one message was expunged meanwhile.
                    .expect("{tag} IDLE")
                    .send("+ idling\r\n")
                    .expect("DONE")
                    .send("{tag} OK Idle completed\r\n")
                    .expect("{tag} EXAMINE \"INBOX\"")
                    .send("* 4 EXISTS\r\n{tag} OK [READ-ONLY] Examine completed\r\n")
                    // The next IDLE, sent or not yet when the stop comes, is never answered.
                    .stall());
  TaskBench bench;
  start(bench, id, peer.port());
  EXPECT_EQ(bench.next_event(), connected(id));
  EXPECT_EQ(bench.next_event(), mailbox_change_event(true, id, "INBOX", 3));
  EXPECT_EQ(bench.next_event(), mailbox_change_event(false, id, "INBOX", 0));
  // The account's tasks stop while the next cycle begins: the connection is
  // closed and nothing more is sent.
  ASSERT_TRUE(bench.stop(id));
  EXPECT_EQ(bench.tasks().running(), 0u);
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
  // Being stopped is not a failure: no event with healthy set to false may follow.
  EXPECT_EQ(bench.queued_events(), std::vector<std::string>{});
}

// One way for a watcher to fail, with the event text it must give. The peer's options matter only
// for the case in which the certificate must not be trusted.
struct FailureCase {
  const char* label;
  std::vector<PeerScript> scripts;  // none: nothing listens
  FakePeerOptions options;
  bool connects_first;  // the connected event comes before the failure
  std::string reason;   // a prefix when it ends in "…"
};

TEST(IdleWatcher, FailureTextsByStep) {
  // The reconnect wait of 60 s is much longer than a case takes, so each watcher makes one attempt
  // and reports one failure before it is stopped.
  ScopedDurations scoped(watcher_limits());
  FakePeerOptions untrusted;
  untrusted.trusted_ca = false;
  // The cases follow the order of a session: connect, TLS, login, SELECT, IDLE, DONE, EXAMINE.
  // Where a step appears as both unanswered and refused, the first gives a timeout text and the
  // second the server's own words.
  const std::vector<FailureCase> cases = {
      {"connect", {}, {}, false, "IMAP connect: …"},
      {"TLS", {PeerScript().stall()}, untrusted, false, "IMAP TLS: …"},
      {"login", {PeerScript().send(testing::kGreeting).expect("{tag} LOGIN \"u\" \"p\"").send("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       {}, false, "IMAP login: no response: [AUTHENTICATIONFAILED] Authentication failed."},
      {"no greeting within idle_connect", {PeerScript().stall()}, {}, false, "IDLE connect timed out"},
      {"SELECT refused", {logged_in().expect("{tag} SELECT \"INBOX\"").send("{tag} NO Mailbox doesn't exist: INBOX\r\n")},
       {}, false, "IDLE SELECT INBOX: no response: Mailbox doesn't exist: INBOX"},
      {"SELECT unanswered", {logged_in().expect("{tag} SELECT \"INBOX\"").stall()}, {}, false,
       "IDLE SELECT INBOX: timed out"},
      {"IDLE unanswered", {selected().expect("{tag} IDLE").stall()}, {}, true, "IDLE init timed out"},
      {"IDLE refused", {selected().expect("{tag} IDLE").send("{tag} BAD Unknown command\r\n")}, {}, true,
       "IDLE init: bad response: Unknown command"},
      {"connection lost while idling", {idling().drop()}, {}, true, "IDLE wait: connection lost"},
      {"DONE unanswered", {idling().send("* 3 EXISTS\r\n").expect("DONE").stall()}, {}, true, "IDLE done timed out"},
      {"DONE refused", {idling().send("* 3 EXISTS\r\n").expect("DONE").send("{tag} BAD Not idling\r\n")}, {}, true,
       "IDLE done: bad response: Not idling"},
      {"EXAMINE unanswered",
       {idling().send("* 3 EXISTS\r\n").expect("DONE").send("{tag} OK done\r\n").expect("{tag} EXAMINE \"INBOX\"").stall()},
       {}, true, "IDLE EXAMINE timed out"},
      {"EXAMINE refused",
       {idling().send("* 3 EXISTS\r\n").expect("DONE").send("{tag} OK done\r\n").expect("{tag} EXAMINE \"INBOX\"").send(
           "{tag} NO Mailbox is gone\r\n")},
       {}, true, "IDLE EXAMINE: no response: Mailbox is gone"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = testing::unique_key();
    // Optional because the connect case has no peer at all. It is declared before the bench, so
    // the bench with its watcher is destroyed first and the peer is still there until then.
    std::optional<FakePeer> peer;
    std::uint16_t port = closed_port();
    if (!c.scripts.empty()) {
      peer.emplace(c.scripts, c.options);
      port = peer->port();
    }
    TaskBench bench;
    start(bench, id, port);
    // The connected event comes after SELECT has succeeded and before IDLE is answered, so
    // failures up to SELECT have no such event in front of them.
    if (c.connects_first) EXPECT_EQ(bench.next_event(), connected(id));
    auto event = bench.next_event();
    ASSERT_TRUE(event.has_value());
    if (c.reason.ends_with("…")) {
      // The ellipsis takes more than one byte in UTF-8, so its length is taken from the string and
      // not assumed to be 1.
      const std::string prefix = c.reason.substr(0, c.reason.size() - std::string("…").size());
      const std::string head = failed(id, prefix);
      // Everything up to the reason's closing quote.
      EXPECT_TRUE(event->starts_with(head.substr(0, head.size() - 2))) << *event;
    } else {
      EXPECT_EQ(*event, failed(id, c.reason));
    }
    ASSERT_TRUE(bench.stop(id));
    // A failure must not be followed by a second event, neither a repeat nor one caused by the
    // stop.
    EXPECT_EQ(bench.queued_events(), std::vector<std::string>{});
  }
}

TEST(IdleWatcher, MailboxNamesAreEscapedInEveryEvent) {
  ScopedDurations scoped(watcher_limits());
  const std::string id = testing::unique_key();
  // The name itself is Say "hi"\now. IMAP quoted strings and JSON both put a backslash before a
  // quote and a backslash, which is why the command and the events show the same escaped form.
  const std::string mailbox = "Say \"hi\"\\now";
  FakePeer peer(logged_in()
                    .expect(R"({tag} SELECT "Say \"hi\"\\now")")
                    .send(kSelectOk)
                    .expect("{tag} IDLE")
                    .send("{tag} NO not now\r\n"));
  TaskBench bench;
  start(bench, id, peer.port(), mailbox);
  // connected() takes the name already escaped, while connection_state_event in the next check is
  // given the plain name and escapes it itself.
  EXPECT_EQ(bench.next_event(), connected(id, R"("Say \"hi\"\\now")"));
  EXPECT_EQ(bench.next_event(), connection_state_event(id, mailbox, false, "IDLE init: no response: not now"));
  ASSERT_TRUE(bench.stop(id));
}

// Records each reconnect wait the watcher is about to sleep.
struct Waits {
  std::mutex lock;
  std::vector<std::chrono::milliseconds> seen;
  // The returned probe keeps a pointer to this object, so a Waits has to outlive the watcher; the
  // test declares it before the bench for that reason.
  WatcherProbe probe() {
    return WatcherProbe{[this](std::chrono::milliseconds w) {
      std::lock_guard guard(lock);
      seen.push_back(w);
    }};
  }
  // Returns a copy made under the lock, so the caller can read it while the watcher may still be
  // adding waits.
  std::vector<std::chrono::milliseconds> get() {
    std::lock_guard guard(lock);
    return seen;
  }
};

TEST(IdleWatcher, WaitsDoubleToTheCapAndAWorkingConnectionReturnsToHealth) {
  runtime::Durations d = watcher_limits();
  // The values are small enough to wait out for real, and 120 is not a doubling of 40, so the cap
  // shows: 40, 80, then 120 where doubling would give 160.
  d.idle_reconnect_initial = 40ms;
  d.idle_reconnect_max = 120ms;
  ScopedDurations scoped(d);
  const std::string id = testing::unique_key();
  // One script for each connection, in order. The last one stalls, so the watcher is still waiting
  // for a greeting when the test stops it.
  std::vector<PeerScript> scripts = {
      logged_in().expect("{tag} SELECT \"INBOX\"").send("{tag} NO Mailbox doesn't exist: INBOX\r\n"),
      PeerScript().drop(),
      PeerScript().drop(),
      PeerScript().drop(),
      PeerScript().drop(),
      idling().drop(),  // works for a while: healthy again, then fails anew
      PeerScript().stall(),
  };
  FakePeer peer(scripts);
  Waits waits;
  TaskBench bench;
  start(bench, id, peer.port(), "INBOX", waits.probe());
  // Only the first failure of each failing period is reported.
  EXPECT_EQ(bench.next_event(), failed(id, "IDLE SELECT INBOX: no response: Mailbox doesn't exist: INBOX"));
  EXPECT_EQ(bench.next_event(), connected(id));
  EXPECT_EQ(bench.next_event(), failed(id, "IDLE wait: connection lost"));
  // The watcher is stopped before its waits are read, so that the list can no longer grow.
  ASSERT_TRUE(bench.stop(id));
  EXPECT_EQ(bench.queued_events(), std::vector<std::string>{});
  // Five failures in a row give 40, 80 and three times 120. The sixth connection gets as far as
  // IDLE, which sets the wait back, so its loss is followed by 40 again. Seven connections have
  // six waits between them.
  const std::vector<std::chrono::milliseconds> expected = {40ms, 80ms, 120ms, 120ms, 120ms, 40ms};
  EXPECT_EQ(waits.get(), expected);
}

TEST(IdleWatcher, SimulatedOfflineIsReportedOnceAndTriesAgainWithoutConnecting) {
  runtime::Durations d = watcher_limits();
  d.idle_reconnect_initial = 20ms;
  d.idle_reconnect_max = 40ms;
  ScopedDurations scoped(d);
  const std::string id = testing::unique_key();
  // The peer is ready from the start, so accepted() at 0 during the offline phase is due to the
  // switch, and the same port serves the connection made afterwards.
  FakePeer peer(idling().stall());
  std::mutex lock;
  std::condition_variable three_waits;
  int waits = 0;
  // Called by the watcher while the test thread waits on the same counter, hence the lock and the
  // notification.
  WatcherProbe probe{[&](std::chrono::milliseconds) {
    std::lock_guard guard(lock);
    ++waits;
    three_waits.notify_all();
  }};
  // Set before the watcher starts, so that its very first attempt is refused.
  set_simulated_offline(true);
  TaskBench bench;
  start(bench, id, peer.port(), "INBOX", probe);
  EXPECT_EQ(bench.next_event(), failed(id, "simulated offline (test harness)"));
  {
    // The lock is held only within this block; the probe needs it again at the next wait. With 20
    // ms doubling to a cap of 40 ms, three waits follow three refused attempts, and the 10 s only
    // bounds a watcher that hangs.
    std::unique_lock guard(lock);
    ASSERT_TRUE(three_waits.wait_for(guard, 10s, [&] { return waits >= 3; }));
  }
  EXPECT_EQ(peer.accepted(), 0u);
  // Three attempts were refused but only the first was reported, and that event has already been
  // read.
  EXPECT_EQ(bench.queued_events(), std::vector<std::string>{});
  // The watcher is not restarted: its next attempt after the current wait finds the switch off,
  // connects and reports the return to health.
  set_simulated_offline(false);
  EXPECT_EQ(bench.next_event(), connected(id));
  ASSERT_TRUE(bench.stop(id));
}

}  // namespace
}  // namespace velto::mail
