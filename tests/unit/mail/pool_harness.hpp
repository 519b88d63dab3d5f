// Shared pieces of the pool and runner tests: scripts for logged-in sessions,
// unique pool keys, adapters for the fake peer, a one-shot signal between coroutines, awaitable pool
// calls, scaled limits.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "imap/session.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "records/account.hpp"
#include "runtime/durations.hpp"
#include "support/fake_peer.hpp"

namespace velto::mail::testing {

inline const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 IDLE MOVE] ready\r\n";

// Greeting, LOGIN "u" "p", tagged OK.
inline velto::test::PeerScript logged_in() {
  return velto::test::PeerScript().send(kGreeting).expect("{tag} LOGIN \"u\" \"p\"").send("{tag} OK Logged in\r\n");
}

// The end of a session that sits in the idle list until its pool is retired.
inline velto::test::PeerScript& logged_out_on_retire(velto::test::PeerScript& s) {
  return s.expect("{tag} LOGOUT").send("* BYE Logging out\r\n{tag} OK Logout completed\r\n");
}

// A key no other test, repetition or earlier run uses: pools live as long as
// the process. Each call gives a new key.
inline std::string unique_key() {
  static std::atomic<unsigned> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}-{}-{}-{}", info->test_suite_name(), info->name(), ::getpid(), ++counter);
}

// An adapter for the fake peer on `port` (LOGIN "u" "p"), under account `id`.
inline ImapAdapter peer_adapter(std::uint16_t port, std::string id = unique_key()) {
  records::AccountConfig c;
  c.id = std::move(id);
  c.username = "u";
  c.password = "p";
  c.imap_host = "localhost";
  c.imap_port = port;
  return new_imap_adapter(c);
}

inline ImapServerParams peer_params(std::uint16_t port, std::optional<std::size_t> max_sessions = std::nullopt) {
  ImapServerParams p;
  p.max_sessions = max_sessions;
  p.host = "localhost";
  p.username = "u";
  p.password = "p";
  p.port = port;
  return p;
}

// Set once by one coroutine, awaited (at most `limit`) by another on the same strand.
struct Signal {
  explicit Signal(asio::any_io_executor ex) : timer(std::move(ex)) {}
  void raise() {
    raised = true;
    timer.cancel();
  }
  asio::awaitable<bool> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!raised) {
      timer.expires_after(limit);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return raised;
  }
  asio::steady_timer timer;
  bool raised = false;
};

// The pool calls as plain awaitables, their operation object first held in a
// local so that nothing is awaited inside a full-expression.
inline asio::awaitable<std::shared_ptr<ImapPool>> pool_for(std::string key, ImapServerParams params) {
  auto lookup = get_or_create_pool(std::move(key), std::move(params));
  co_return co_await std::move(lookup);
}

inline asio::awaitable<Result<PoolGuard>> checkout(std::shared_ptr<ImapPool> pool) {
  auto op = checkout_session(std::move(pool));
  co_return co_await std::move(op);
}

inline asio::awaitable<void> retire(std::string key) {
  auto op = retire_pool(std::move(key));
  co_await std::move(op);
}

// A checkout spawned to wait for a permit: what it got, and a signal raised
// when it has its answer.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : signal(std::move(ex)) {}
  Signal signal;
  imap::Session* session = nullptr;
  std::string error;
};

inline asio::awaitable<void> waiting_checkout(std::shared_ptr<ImapPool> pool, std::shared_ptr<Waiter> w) {
  auto op = checkout_session(std::move(pool));
  auto r = co_await std::move(op);
  if (r) {
    w->session = &r->session();
  } else {
    w->error = r.error().message;
  }
  w->signal.raise();
}

// Restores the process-wide limits when a test that scaled them ends.
class ScopedDurations {
 public:
  explicit ScopedDurations(const runtime::Durations& d) : saved_(runtime::durations()) { runtime::set_durations(d); }
  ~ScopedDurations() { runtime::set_durations(saved_); }
  ScopedDurations(const ScopedDurations&) = delete;
  ScopedDurations& operator=(const ScopedDurations&) = delete;

 private:
  runtime::Durations saved_;
};

}  // namespace velto::mail::testing
