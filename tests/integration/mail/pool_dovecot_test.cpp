// The session pool and the operation runner against a real Dovecot on
// loopback: permits, reuse newest first, the age check, the keep-alive sweep,
// the retry rules and the connect failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>

#include "imap/command.hpp"
#include "imap/session.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "mail/imap_runner.hpp"
#include "support/servers.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using testing::checkout;
using testing::pool_for;
using testing::retire;
using testing::run_on_runtime;
using testing::unique_key;
using testing::Waiter;
using testing::waiting_checkout;

// Checks the session pool, the direct connect and the operation runner with live logins. The
// fixture reads the server's facts once per test and hands them out in two forms: params() for
// tests that drive the pool or the connect themselves, adapter() for those that go through the
// runner. Each scenario is a coroutine on the runtime that brings back a plain value, mostly a
// string saying "ok" or what failed, because gtest's ASSERT macros contain a plain return, which a
// coroutine may not. The expectations then run on the test's own thread. idle_of() looks into the
// runner's pool afterwards, through the same adapter.
class DovecotPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenSSL set up before the runtime's threads first use it, so that its
    // exit-time clean-up runs after those threads have been joined.
    OPENSSL_init_ssl(0, nullptr);
    auto facts = velto::test::dovecot_facts();
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    facts_ = *facts;
  }
  ImapServerParams params() const {
    ImapServerParams p;
    p.host = facts_.host;
    p.username = facts_.user;
    p.password = facts_.password;
    p.port = facts_.port;
    return p;
  }
  ImapAdapter adapter() const {
    records::AccountConfig c;
    // Every call makes another id, so a test must keep one adapter and pass it to both run_steps()
    // and idle_of(); a second adapter would lead to a different pool.
    c.id = unique_key();
    c.username = facts_.user;
    c.password = facts_.password;
    c.imap_host = facts_.host;
    c.imap_port = facts_.port;
    return new_imap_adapter(c);
  }
  velto::test::DovecotFacts facts_;
};

TEST_F(DovecotPool, ThreePermitsAndReuseNewestFirst) {
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, params());
    // Optional, so that each guard can be given back on its own and in a chosen order with
    // reset().
    std::array<std::optional<PoolGuard>, 3> guards;
    for (auto& g : guards) {
      auto r = co_await checkout(pool);
      if (!r) co_return r.error().message;
      g.emplace(std::move(*r));
    }
    // Noted while all three guards are held, since a reset guard can no longer be asked for its
    // session. The addresses are only compared.
    std::array<imap::Session*, 3> sessions = {&guards[0]->session(), &guards[1]->session(), &guards[2]->session()};
    auto ex = co_await asio::this_coro::executor;
    // Shared ownership, because an early co_return can end this coroutine while the detached
    // checkout is still pending.
    auto w = std::make_shared<Waiter>(ex);
    asio::co_spawn(ex, waiting_checkout(pool, w), asio::detached);
    // Each post gives the executor a turn, letting the spawned checkout run until it queues for a
    // permit. The bound of 1000 turns makes a checkout that never queues a failure instead of a
    // hang.
    for (int i = 0; i < 1000 && pool->permits().waiting() == 0; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (pool->permits().waiting() != 1 || w->signal.raised) co_return "the fourth checkout did not wait";
    // Session 0 goes back before session 1 with no co_await in between, so a pool that reused the
    // oldest first would hand the waiter session 0 and fail the comparison below.
    guards[0].reset();
    guards[1].reset();  // the newest idle entry
    if (!co_await w->signal.wait()) co_return "the fourth checkout never finished";
    if (!w->error.empty()) co_return w->error;
    if (w->session != sessions[1]) co_return "the fourth did not get the newest idle session";
    // The waiter has released its guard again: reuse goes newest first.
    auto again = co_await checkout(pool);
    if (!again || &again->session() != sessions[1]) co_return "newest first not kept";
    auto noop = again->session().noop();
    if (auto r = co_await std::move(noop); !r) co_return r.error().display();
    guards[2].reset();
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  // A separate run: the first coroutine's locals, including the guard in "again", are destroyed by
  // now, so the pool is retired with no session checked out.
  run_on_runtime([&]() -> asio::awaitable<bool> {
    co_await retire(key);
    co_return true;
  });
}

TEST_F(DovecotPool, AgedSessionIsCheckedAndStillServes) {
  // Scaled: every reuse counts as aged, so each goes through NOOP first.
  runtime::Durations d = runtime::durations();
  d.imap_idle_reuse_check = 0ms;
  d.imap_noop = 2s;
  // The copy began as the current durations, so only the two values set above differ while this
  // object lives.
  testing::ScopedDurations scoped(d);
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, params());
    // Set in round 0 and compared in rounds 1 and 2. The guard dies at the end of each round, so
    // the next checkout finds the session idle; a session replaced after a failed check would show
    // as another address.
    imap::Session* first = nullptr;
    for (int round = 0; round < 3; ++round) {
      auto g = co_await checkout(pool);
      if (!g) co_return g.error().message;
      if (first == nullptr) first = &g->session();
      if (&g->session() != first) co_return fmt::format("round {}: a new session", round);
      auto sel = g->session().select("INBOX");
      if (auto r = co_await std::move(sel); !r) co_return r.error().display();
    }
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST_F(DovecotPool, KeepaliveSweepKeepsThreeHealthySessions) {
  const std::string key = unique_key();
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto pool = co_await pool_for(key, params());
    {
      // All three guards are held together to force three separate logins; released one by one,
      // the checkouts could share a single session. Leaving the block returns them before the
      // sweep.
      std::vector<PoolGuard> guards;
      for (int i = 0; i < 3; ++i) {
        auto r = co_await checkout(pool);
        if (!r) co_return r.error().message;
        guards.push_back(std::move(*r));
      }
    }
    auto sweep = keepalive_sweep(pool);
    co_await std::move(sweep);
    // Three idle means the sweep dropped no session, three free that it kept no permit.
    std::string out = fmt::format("{} idle, {} free", pool->idle_count(), pool->permits().available());
    co_await retire(key);
    co_return out;
  });
  EXPECT_EQ(outcome, "3 idle, 3 free");
}

TEST_F(DovecotPool, ConnectFailures) {
  auto attempt = [](ImapServerParams p) {
    return run_on_runtime([p]() -> asio::awaitable<std::string> {
      auto op = connect_session(p);
      auto r = co_await std::move(op);
      co_return r ? std::string("connected") : r.error().message;
    });
  };
  ImapServerParams wrong = params();
  wrong.password = "not-the-password";
  std::string login = attempt(wrong);
  EXPECT_TRUE(login.starts_with("IMAP login: no response: ")) << login;
  // The error text must not carry the password.
  EXPECT_EQ(login.find("not-the-password"), std::string::npos);
  ImapServerParams other = params();
  other.host = facts_.other_address;  // its certificate names only "otherhost"
  std::string tls = attempt(other);
  EXPECT_TRUE(tls.starts_with("IMAP TLS: ")) << tls;
  // The unchanged settings connect, so the two failures above came from the one field each had
  // altered.
  EXPECT_EQ(attempt(params()), "connected");
}

// --- the runner ---

std::string run_steps(const ImapAdapter& a, ImapSteps<void> steps) {
  return run_on_runtime([&]() -> asio::awaitable<std::string> {
    // The steps can be moved out because this coroutine runs once per call; the references it
    // captured stay valid since run_on_runtime returns only with the result.
    auto op = run_imap_operation(a, std::move(steps));
    auto r = co_await std::move(op);
    co_return r ? std::string("ok") : r.error().message;
  });
}

std::size_t idle_of(const ImapAdapter& a) {
  return run_on_runtime([&]() -> asio::awaitable<std::size_t> {
    // Same account id and settings as the runner used, so this finds its pool instead of setting
    // up another.
    auto pool = co_await pool_for(a.account_id, server_params_of(a));
    co_return pool->idle_count();
  });
}

asio::awaitable<imap::ImapResult<void>> select_missing(imap::Session& s) {
  // The server answers NO to a missing mailbox, which leaves the connection in step and usable.
  auto op = s.select("no-such-mailbox");
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return imap::ImapResult<void>{};
}

asio::awaitable<imap::ImapResult<void>> unknown_command(imap::Session& s) {
  imap::Command c("XVELTOUNKNOWN");
  auto op = s.run(c);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return imap::ImapResult<void>{};
}

// IDLE and wait far longer than the attempt may take.
asio::awaitable<imap::ImapResult<void>> never_finishes(imap::Session& s) {
  // IDLE has to be accepted before the wait starts; a refusal ends the steps at once with its own
  // error.
  auto start = s.idle_start();
  if (auto r = co_await std::move(start); !r) co_return std::unexpected(r.error());
  auto wait = s.idle_wait(std::chrono::minutes(10));
  auto r = co_await std::move(wait);
  if (!r) co_return std::unexpected(r.error());
  co_return imap::ImapResult<void>{};
}

TEST_F(DovecotPool, RunnerNoIsNotRetriedAndTheSessionGoesBack) {
  auto a = adapter();
  std::string out = run_steps(a, &select_missing);
  EXPECT_TRUE(out.starts_with("no response: ")) << out;
  EXPECT_EQ(out.find("(after retry)"), std::string::npos);
  EXPECT_EQ(idle_of(a), 1u);
}

TEST_F(DovecotPool, RunnerRetriesUnknownCommandOnAFreshSession) {
  auto a = adapter();
  std::string out = run_steps(a, &unknown_command);
  EXPECT_TRUE(out.starts_with("bad response: ")) << out;
  EXPECT_TRUE(out.ends_with(" (after retry)")) << out;
  // The first session was closed; the second answered cleanly and went back.
  EXPECT_EQ(idle_of(a), 1u);
}

TEST_F(DovecotPool, RunnerTimesOutTwice) {
  runtime::Durations d = runtime::durations();
  // Two attempts of 300 ms each stand against a wait of 10 minutes, so only the runner's limit can
  // end them.
  d.imap_op = 300ms;
  testing::ScopedDurations scoped(d);
  auto a = adapter();
  EXPECT_EQ(run_steps(a, &never_finishes), "IMAP op timed out after retry");
  EXPECT_EQ(idle_of(a), 0u);  // both abandoned sessions were closed
}

TEST_F(DovecotPool, RunnerWrongPasswordIsNotRetried) {
  auto a = adapter();
  // Changed before the adapter's first use, so no session with the right password can be idle. The
  // login fails before select_missing runs, hence the "IMAP login: " prefix.
  a.password = "wrong";
  std::string out = run_steps(a, &select_missing);
  EXPECT_TRUE(out.starts_with("IMAP login: no response: ")) << out;
  EXPECT_EQ(out.find("(after retry)"), std::string::npos);
}

}  // namespace
}  // namespace velto::mail
