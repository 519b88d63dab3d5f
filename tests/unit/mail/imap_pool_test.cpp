// The session pool against a scripted peer on loopback TLS: permits, idle
// reuse newest first, the age check, the keep-alive sweep, connect failures
// and retiring a pool.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "imap/session.hpp"
#include "mail/imap_pool.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using testing::checkout;
using testing::logged_in;
using testing::logged_out_on_retire;
using testing::peer_params;
using testing::pool_for;
using testing::retire;
using testing::run_on_runtime;
using testing::Signal;
using testing::unique_key;
using testing::Waiter;
using testing::waiting_checkout;
using velto::test::FakePeer;
using velto::test::FakePeerOptions;
using velto::test::PeerScript;

// Lets other coroutines on this strand run until `done` holds (at most 1000 turns).
template <class Pred>
asio::awaitable<bool> turns_until(Pred done) {
  auto ex = co_await asio::this_coro::executor;
  // Each post puts this coroutine behind the work already queued on its executor, so other
  // coroutines there get to run in between. The bound counts turns, not time, so a condition that
  // never holds ends the loop instead of hanging the test.
  for (int i = 0; i < 1000 && !done(); ++i) co_await asio::post(ex, asio::use_awaitable);
  // The predicate is asked once more, so a condition that became true on the last turn still
  // counts as success.
  co_return done();
}

// Three guards use up the three permits, so a fourth checkout has to queue. Releasing one guard
// must wake it and hand over that very session rather than open a fourth connection.
TEST(ImapPool, FourthCheckoutWaitsUntilOneIsReleased) {
  std::vector<PeerScript> scripts(3, logged_in());
  logged_out_on_retire(scripts[0]);
  logged_out_on_retire(scripts[1]);
  logged_out_on_retire(scripts[2]);
  FakePeer peer(scripts);
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    std::array<std::optional<PoolGuard>, 3> guards;
    for (auto& g : guards) {
      auto r = co_await checkout(pool);
      if (!r) co_return r.error().message;
      g.emplace(std::move(*r));
    }
    // Kept only to compare addresses later: the guard that owns this session is released before
    // the waiter reports what it got.
    imap::Session* third = &guards[2]->session();
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<Waiter>(ex);
    asio::co_spawn(ex, waiting_checkout(pool, state), asio::detached);
    // The spawned coroutine shares this executor and cannot start until this one suspends. Waiting
    // for the queue to show one waiter makes the next check meaningful, since a checkout that had
    // not started would also leave the signal down.
    if (!co_await turns_until([&] { return pool->permits().waiting() == 1; })) co_return "the fourth did not queue";
    if (state->signal.raised) co_return "the fourth checkout did not wait";
    // Dropping the guard returns the session and its permit, which is what lets the queued
    // checkout go on.
    guards[2].reset();
    if (!co_await state->signal.wait()) co_return "the fourth checkout never finished";
    if (!state->error.empty()) co_return state->error;
    if (state->session != third) co_return "the fourth did not get the released session";
    // A retired pool logs out idle sessions but merely closes those in use, and the scripts expect
    // a logout. The guards therefore go back before retire; the third is already empty, so its
    // reset does nothing.
    for (auto& g : guards) g.reset();
    co_await retire(key);
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  // Four checkouts over three connections show that the waiter reused a session.
  EXPECT_EQ(peer.accepted(), 3u);
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(ImapPool, ReusesIdleSessionsNewestFirstWithoutNoop) {
  std::vector<PeerScript> scripts(2, logged_in());
  logged_out_on_retire(scripts[0]);
  logged_out_on_retire(scripts[1]);
  FakePeer peer(scripts);
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    auto a = co_await checkout(pool);
    auto b = co_await checkout(pool);
    if (!a || !b) co_return "checkout failed";
    // The guards are about to be moved from, so the session addresses are noted first as the
    // identity to compare with.
    imap::Session* sa = &a->session();
    imap::Session* sb = &b->session();
    {
      // Moving the guard into an inner scope releases it at the closing brace, which fixes the
      // order in which the two sessions become idle.
      PoolGuard first = std::move(*a);  // released first: the older idle entry
    }
    {
      PoolGuard second = std::move(*b);
    }
    if (pool->idle_count() != 2) co_return "both should be idle";
    // This guard stays alive during the next checkout. If it were released first, the same session
    // would again be the newest and the older one would never be reached.
    auto again = co_await checkout(pool);
    if (!again || &again->session() != sb) co_return "the newest idle session was not handed out";
    auto next = co_await checkout(pool);
    if (!next || &next->session() != sa) co_return "the older idle session was not handed out second";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  // Retiring needs a second run because the two guards above are locals of the first coroutine.
  // They are released when it ends, and only then are both sessions idle and able to log out as
  // scripted.
  run_on_runtime([&]() -> asio::awaitable<bool> {
    co_await retire(key);
    co_return true;
  });
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // The sessions were reused almost at once, well below the idle age that calls for a check, so
  // neither connection may have carried a NOOP.
  EXPECT_EQ(peer.received(0).find("NOOP"), std::string::npos);
  EXPECT_EQ(peer.received(1).find("NOOP"), std::string::npos);
}

TEST(ImapPool, KeepsAtMostThreeIdleSessions) {
  std::vector<PeerScript> scripts(4, logged_in());
  for (int i = 0; i < 3; ++i) logged_out_on_retire(scripts[static_cast<std::size_t>(i)]);
  scripts[3].expect_close();  // released while three were idle
  FakePeer peer(scripts);
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    // Four guards are held at once below, so the pool needs more than the three permits seen in
    // the other tests. With three, the fourth checkout would wait for a release that never comes.
    auto pool = co_await pool_for(key, peer_params(peer.port(), 5));
    std::vector<PoolGuard> guards;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await checkout(pool);
      if (!r) co_return r.error().message;
      guards.push_back(std::move(*r));
    }
    guards.clear();  // released in order: the fourth finds three idle
    // The permit count and the idle limit are separate: even a pool that lets more than three
    // sessions out keeps three when they come back.
    if (pool->idle_count() != 3) co_return fmt::format("{} idle", pool->idle_count());
    co_await retire(key);
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(ImapPool, NotReusableSessionIsClosedEvenWithRoom) {
  FakePeer peer(logged_in().expect_close());
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    {
      auto g = co_await checkout(pool);
      if (!g) co_return g.error().message;
      // The flag takes effect when the guard is released at the end of this scope, so it has to be
      // set while the guard is still held.
      g->reusable = false;
    }
    // Closing the session must not cost a permit: nothing is idle, yet the full three permits are
    // free again.
    co_return fmt::format("{} idle, {} free", pool->idle_count(), pool->permits().available());
  });
  EXPECT_EQ(outcome, "0 idle, 3 free");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(ImapPool, AgedIdleSessionIsCheckedWithNoopFirst) {
  // 89 s idle: handed out as it is; 90 s: NOOP first.
  PeerScript script = logged_in();
  // The script allows exactly one NOOP, followed by the logout, so a check at 89 s as well as at
  // 90 s would break the exchange.
  script.expect("{tag} NOOP").send("{tag} OK NOOP completed\r\n");
  logged_out_on_retire(script);
  FakePeer peer(script);
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    imap::Session* first = nullptr;
    {
      auto g = co_await checkout(pool);
      if (!g) co_return g.error().message;
      first = &g->session();
    }
    // The idle time is moved on artificially instead of waiting. At 89 s about one second of real
    // running time is left before the 90 s limit, enough for the checkout that follows.
    pool->age_idle_sessions(89s);
    {
      auto g = co_await checkout(pool);
      if (!g || &g->session() != first) co_return "not reused after 89 s";
    }
    // This has to be looked at before the second ageing, after which a NOOP is expected. A check
    // made by the checkout above would have waited for its answer, so it would already show here.
    if (peer.received(0).find("NOOP") != std::string::npos) co_return "NOOP sent before 90 s";
    pool->age_idle_sessions(90s);
    {
      auto g = co_await checkout(pool);
      if (!g || &g->session() != first) co_return "not reused after its NOOP";
    }
    co_await retire(key);
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // Both reuses ran over the first connection; a pool that reconnected instead of checking would
  // show two.
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST(ImapPool, ScaledIdleTimeChecksEveryReuse) {
  // Starting from the durations in force and changing one field leaves the other limits as they
  // were. The scoped object applies the copy for the length of the test, so it must be in place
  // before the pool is used.
  runtime::Durations d = runtime::durations();
  d.imap_idle_reuse_check = 0ms;  // every idle session counts as aged
  testing::ScopedDurations scoped(d);
  PeerScript script = logged_in();
  script.expect("{tag} NOOP").send("{tag} OK NOOP completed\r\n");
  script.expect("{tag} NOOP").send("{tag} OK NOOP completed\r\n");
  logged_out_on_retire(script);
  FakePeer peer(script);
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    // The first round connects, and the guard released at the end of each round leaves the session
    // idle for the next. Rounds two and three each check it, which gives the two NOOPs in the
    // script.
    for (int round = 0; round < 3; ++round) {
      auto g = co_await checkout(pool);
      if (!g) co_return g.error().message;
    }
    co_await retire(key);
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST(ImapPool, KeepaliveTaskSweepsPeriodically) {
  runtime::Durations d = runtime::durations();
  d.imap_keepalive_sweep = 50ms;  // read by the task when its pool is created
  testing::ScopedDurations scoped(d);
  // The first sweep NOOPs the idle session; the next finds it gone and closes it.
  FakePeer peer(logged_in().expect("{tag} NOOP").send("{tag} OK NOOP completed\r\n").drop());
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    // The guard is a local, so the session becomes idle when this coroutine ends. Until then the
    // sweep has no idle session to check.
    auto g = co_await checkout(pool);
    co_return g ? std::string("ok") : g.error().message;
  });
  EXPECT_EQ(outcome, "ok");
  // Event-driven wait: finish() returns once the peer has seen the NOOP and dropped.
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // The pool stays registered under its key after the first run has returned, so it is retired
  // here in a run of its own, once the peer is done.
  run_on_runtime([&]() -> asio::awaitable<bool> {
    co_await retire(key);
    co_return true;
  });
}

TEST(ImapPool, FailedAgeChecksFallThroughToANewConnection) {
  PeerScript older = logged_in();
  // The two idle sessions fail in different ways: here the server answers NO and the pool must
  // close the connection, while the other connection is cut by the peer.
  older.expect("{tag} NOOP").send("{tag} NO not now\r\n").expect_close();
  PeerScript newer = logged_in();
  newer.expect("{tag} NOOP").drop();
  PeerScript fresh = logged_in();
  logged_out_on_retire(fresh);
  // Scripts are matched to connections in the order they are made: the first checkout gets the
  // older one, the second the newer one, and the third is left for the connection made after both
  // checks fail.
  FakePeer peer({older, newer, fresh});
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    {
      auto a = co_await checkout(pool);
      auto b = co_await checkout(pool);
      if (!a || !b) co_return "checkout failed";
      { PoolGuard first = std::move(*a); }   // the older idle entry
      { PoolGuard second = std::move(*b); }  // the newest
    }
    // 120 s is past the 90 s limit, so both sessions need a NOOP before reuse.
    pool->age_idle_sessions(120s);
    // No guard is held at this point, so this is the full count against which the next checkout is
    // measured.
    std::size_t free_before = pool->permits().available();
    {
      auto g = co_await checkout(pool);
      if (!g) co_return g.error().message;
      // One checkout tries the newest session, then the older one, then connects, all under a
      // single permit. With three free before, exactly two must remain.
      if (pool->permits().available() != free_before - 1) co_return "more than one permit used";
      if (pool->idle_count() != 0) co_return "a failed session stayed idle";
    }
    co_await retire(key);
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // Two original connections and one replacement: the failed checks led to a single new
  // connection, not one for each failure.
  EXPECT_EQ(peer.accepted(), 3u);
}

TEST(ImapPool, ConnectThatNeverFinishesTimesOutAndFreesThePermit) {
  runtime::Durations d = runtime::durations();
  // Shortens the connect limit so that the stalled handshake ends the checkout after 300 ms.
  d.imap_connect = 300ms;
  testing::ScopedDurations scoped(d);
  FakePeerOptions plain;
  plain.tls = false;  // accepts TCP, never answers the TLS handshake
  FakePeer peer(PeerScript().stall(), plain);
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    auto g = co_await checkout(pool);
    if (g) co_return "connected";
    // The error and the permit count are joined in one string, so a single comparison covers both
    // the message and the return of the permit.
    co_return fmt::format("{} / {} free", g.error().message, pool->permits().available());
  });
  EXPECT_EQ(outcome, "IMAP pool connect timed out / 3 free");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(ImapPool, ConnectFailuresNameTheirStep) {
  // A port nobody listens on.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    // Port 0 asks the system for a free port. The acceptor closes at the end of the block, which
    // leaves a port number that was valid a moment ago but has no listener.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  FakePeerOptions other_name;
  // The client connects to the name localhost, so a certificate issued for another name makes the
  // TLS step fail although the TCP connection succeeds.
  other_name.cert_names = {"otherhost"};
  FakePeer wrong_cert(PeerScript().stall(), other_name);
  FakePeer refusing(PeerScript()
                        .send(testing::kGreeting)
                        .expect("{tag} LOGIN \"u\" \"p\"")
                        .send("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
                        .expect_close());
  // Calls connect_session directly, without a pool, so the texts compared below are those of the
  // connection steps themselves.
  auto attempt = [](ImapServerParams params) {
    return run_on_runtime([params]() -> asio::awaitable<std::string> {
      auto op = connect_session(params);
      auto r = co_await std::move(op);
      co_return r ? std::string("connected") : r.error().message;
    });
  };
  EXPECT_TRUE(attempt(peer_params(closed_port)).starts_with("IMAP connect: ")) << attempt(peer_params(closed_port));
  std::string tls = attempt(peer_params(wrong_cert.port()));
  EXPECT_TRUE(tls.starts_with("IMAP TLS: ")) << tls;
  // The step prefix is followed by the server's own words, including the bracketed response code,
  // so the user can see why the login was refused.
  EXPECT_EQ(attempt(peer_params(refusing.port())), "IMAP login: no response: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_TRUE(refusing.finish()) << refusing.finish().error().message;
  // checkout passes the text through unchanged and gives the permit back.
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(closed_port));
    auto g = co_await checkout(pool);
    // The text after the prefix depends on the system's error message, so only the first 13
    // characters are kept, which is exactly the length of "IMAP connect:".
    co_return fmt::format("{} / {} free", g ? "connected" : g.error().message.substr(0, 13), pool->permits().available());
  });
  EXPECT_EQ(outcome, "IMAP connect: / 3 free");
}

TEST(ImapPool, AccountWithoutHostFailsToConnectAndTouchesNoServer) {
  // The resolver reads an empty name as the local machine: a server listening
  // there on the account's port must not be reached.
  FakePeer local(std::vector<PeerScript>{});
  // The peer has no scripts but does listen, so a connection made by mistake would be counted
  // rather than simply fail.
  ImapServerParams params = peer_params(local.port());
  params.host.clear();
  auto text = run_on_runtime([params]() -> asio::awaitable<std::string> {
    auto op = connect_session(params);
    auto r = co_await std::move(op);
    co_return r ? std::string("connected") : r.error().message;
  });
  EXPECT_EQ(text, "IMAP connect: no host name");
  // The error text alone could also come after an attempt; the zero count shows that the listening
  // server was never reached.
  EXPECT_EQ(local.accepted(), 0u);
}

TEST(ImapPool, OnePoolPerKeyAndFirstParametersKept) {
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // Eight first lookups racing on separate strands.
    auto pools = std::make_shared<std::vector<std::shared_ptr<ImapPool>>>(8);
    // The results, signal and counter are shared with the completion handlers, so they stay alive
    // even if this coroutine returns early after a failed wait.
    auto done = std::make_shared<Signal>(ex);
    auto left = std::make_shared<int>(8);
    for (std::size_t i = 0; i < 8; ++i) {
      // Each lookup brings its own port, 1000 to 1007, so the parameters of the surviving pool
      // reveal which lookup created it.
      ImapServerParams p = peer_params(static_cast<std::uint16_t>(1000 + i));
      asio::co_spawn(runtime::global_runtime().make_strand(), pool_for(key, p),
                     [pools, done, left, i, ex](std::exception_ptr, std::shared_ptr<ImapPool> pool) {
                       // The handlers finish on separate strands. Posting back to this coroutine's
                       // executor makes the vector and the counter change on one strand only, so
                       // they need no lock.
                       asio::post(ex, [pools, done, left, i, pool] {
                         (*pools)[i] = pool;
                         if (--*left == 0) done->raise();
                       });
                     });
    }
    if (!co_await done->wait()) co_return "lookups did not finish";
    std::set<ImapPool*> distinct;
    for (const auto& p : *pools) distinct.insert(p.get());
    if (distinct.size() != 1) co_return fmt::format("{} pools", distinct.size());
    // Any of the eight lookups may win the race, so the expected port is read from the pool
    // instead of being fixed.
    std::uint16_t first_port = (*pools)[0]->params().port;
    // A later lookup with a different host and port must still find the same pool, with its
    // settings untouched.
    ImapServerParams other = peer_params(9);
    other.host = "elsewhere";
    auto again = co_await pool_for(key, other);
    if (again.get() != (*pools)[0].get()) co_return "a second pool";
    if (again->params().host != "localhost" || again->params().port != first_port) co_return "parameters replaced";
    if (again->permits().available() != 3) co_return "not three permits";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

// Fills a pool with three idle sessions, runs one sweep and reports what is left. The sweep is
// called directly, so the result does not depend on the timer of the background task.
asio::awaitable<std::string> sweep_once(std::string key, std::uint16_t port) {
  auto pool = co_await pool_for(key, peer_params(port));
  {
    // The guards are held together to force three separate connections; releasing each one in the
    // loop would hand the same session out again. The end of the scope makes all three idle.
    std::vector<PoolGuard> guards;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await checkout(pool);
      if (!r) co_return r.error().message;
      guards.push_back(std::move(*r));
    }
  }
  if (pool->idle_count() != 3) co_return "three should be idle";
  auto sweep = keepalive_sweep(pool);
  co_await std::move(sweep);
  // The counts are taken before retire, which empties the idle list.
  std::string out = fmt::format("{} idle, {} free", pool->idle_count(), pool->permits().available());
  co_await retire(key);
  co_return out;
}

std::size_t noops_in(const std::string& wire) {
  std::size_t n = 0;
  // Each search starts one character after the last hit, so the loop moves forward and ends at
  // npos. Two tagged NOOP commands in the text give 2.
  for (std::size_t at = wire.find("NOOP"); at != std::string::npos; at = wire.find("NOOP", at + 1)) ++n;
  return n;
}

TEST(ImapPool, KeepaliveSweepNoopsEachIdleSessionOnce) {
  std::vector<PeerScript> scripts(3, logged_in());
  for (auto& s : scripts) {
    s.expect("{tag} NOOP").send("{tag} OK NOOP completed\r\n");
    logged_out_on_retire(s);
  }
  FakePeer peer(scripts);
  const std::string key = unique_key();
  // The sweep must put back every session that passed and leave no permit taken.
  EXPECT_EQ(run_on_runtime([&] { return sweep_once(key, peer.port()); }), "3 idle, 3 free");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // Counted per connection, because a total of three could also come from checking one session
  // twice and missing another.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(noops_in(peer.received(i)), 1u) << "connection " << i;
}

TEST(ImapPool, KeepaliveSweepClosesSessionsThatFailTheirNoop) {
  std::vector<PeerScript> scripts(3, logged_in());
  // One session for each outcome: a good answer keeps the first, a BAD answer makes the pool close
  // the second, and the third is cut by the peer. One idle session is left, and the failures still
  // leave three permits free.
  scripts[0].expect("{tag} NOOP").send("{tag} OK NOOP completed\r\n");
  logged_out_on_retire(scripts[0]);
  scripts[1].expect("{tag} NOOP").send("{tag} BAD not now\r\n").expect_close();
  scripts[2].expect("{tag} NOOP").drop();
  FakePeer peer(scripts);
  const std::string key = unique_key();
  EXPECT_EQ(run_on_runtime([&] { return sweep_once(key, peer.port()); }), "1 idle, 3 free");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(ImapPool, RetiredPoolLogsOutIdleClosesInUseAndIsRebuilt) {
  PeerScript idle = logged_in();
  logged_out_on_retire(idle);
  PeerScript in_use = logged_in();
  in_use.expect_close();
  FakePeer peer({idle, in_use});
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, peer_params(peer.port()));
    auto a = co_await checkout(pool);
    auto b = co_await checkout(pool);
    if (!a || !b) co_return "checkout failed";
    { PoolGuard released = std::move(*a); }
    // At this moment one session is idle and one is still held, so a single retire covers both
    // cases. The held one is left to its guard.
    co_await retire(key);
    if (!pool->retired()) co_return "not retired";
    { PoolGuard late = std::move(*b); }  // closed, not kept
    if (pool->idle_count() != 0) co_return "a session went back to a retired pool";
    ImapServerParams changed = peer_params(peer.port());
    // A changed password tells a rebuilt pool from one that merely kept its first parameters.
    changed.password = "new";
    auto fresh = co_await pool_for(key, changed);
    // The old pool is still owned here, so its address cannot have been reused and comparing the
    // pointers is reliable.
    if (fresh.get() == pool.get()) co_return "the retired pool was handed out again";
    if (fresh->params().password != "new") co_return "the new pool did not take the new settings";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

}  // namespace
}  // namespace velto::mail
