// The IMAP session pool and the session opener. Sessions move connecting ->
// in use (inside a PoolGuard) -> idle -> in use ... -> closed; closing drops
// the connection (no LOGOUT) except when a pool is retired.
#include "mail/imap_pool.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "imap/session.hpp"
#include "mail/session_open.hpp"
#include "net/tls_stream.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"

namespace velto::mail {
namespace {

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex lock;  // held for one lookup or one insert, never across a wait
  std::unordered_map<std::string, std::shared_ptr<ImapPool>> pools;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

std::shared_ptr<ImapPool> find_pool(const std::string& key) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.pools.find(key);
  return it == r.pools.end() ? nullptr : it->second;
}

std::string strip_prefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// The transport's text names the failed layer: "tls: ..." and "certificate
// verify failed: ..." come from the handshake, the rest from TCP.
SessionOpenFailure transport_failure(std::string message) {
  if (message.starts_with("tls: ")) return {SessionOpenFailure::Step::tls, strip_prefix(std::move(message), "tls: ")};
  if (message.starts_with("certificate verify failed")) return {SessionOpenFailure::Step::tls, std::move(message)};
  return {SessionOpenFailure::Step::connect, strip_prefix(std::move(message), "connect: ")};
}

// NOOP under the imap_noop limit; true only for a tagged OK.
asio::awaitable<bool> noop_ok(imap::Session& session) {
  auto op = session.noop();
  auto raced = runtime::with_deadline(std::move(op), runtime::durations().imap_noop);
  auto r = co_await std::move(raced);
  co_return r.has_value() && r->has_value();
}

asio::awaitable<void> pool_keepalive_task(std::weak_ptr<ImapPool> weak) {
  auto executor = co_await asio::this_coro::executor;
  const auto period = std::max<Clock::duration>(runtime::durations().imap_keepalive_sweep, std::chrono::milliseconds(1));
  asio::steady_timer timer(executor);
  // The tick at creation is consumed at once: the first sweep comes one period later.
  auto next = Clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      auto pool = weak.lock();
      if (!pool) co_return;
      auto sweep = keepalive_sweep(std::move(pool));
      co_await std::move(sweep);
    }
    next += period;
    if (next < Clock::now()) next = Clock::now() + period;
  }
}

asio::awaitable<void> logout_and_close(std::unique_ptr<imap::Session> session) {
  auto op = session->logout();
  auto raced = runtime::with_deadline(std::move(op), runtime::durations().imap_noop);
  (void)co_await std::move(raced);
  session->close();
}

}  // namespace

// --- PoolGuard ---

PoolGuard::PoolGuard(std::unique_ptr<imap::Session> session, std::weak_ptr<ImapPool> pool,
                     runtime::AsyncSemaphore::Permit permit)
    : session_(std::move(session)), pool_(std::move(pool)), permit_(std::move(permit)) {}

PoolGuard::PoolGuard(PoolGuard&& other) noexcept
    : reusable(other.reusable),
      session_(std::move(other.session_)),
      pool_(std::move(other.pool_)),
      permit_(std::move(other.permit_)) {}

PoolGuard::~PoolGuard() { release_session(*this); }

// --- ImapPool ---

ImapPool::ImapPool(std::string key, ImapServerParams params)
    : key_(std::move(key)),
      params_(std::move(params)),
      permits_(std::make_shared<runtime::AsyncSemaphore>(params_.max_sessions.value_or(kDefaultMaxSessions))) {}

std::size_t ImapPool::idle_count() const {
  std::lock_guard guard(idle_lock_);
  return idle_.size();
}

bool ImapPool::retired() const {
  std::lock_guard guard(idle_lock_);
  return retired_;
}

void ImapPool::age_idle_sessions(Clock::duration d) {
  std::lock_guard guard(idle_lock_);
  for (auto& entry : idle_) entry.returned_at -= d;
}

std::optional<IdleSession> ImapPool::take_newest() {
  std::lock_guard guard(idle_lock_);
  if (idle_.empty()) return std::nullopt;
  IdleSession entry = std::move(idle_.back());
  idle_.pop_back();
  return entry;
}

std::optional<IdleSession> ImapPool::take_unvisited(const std::vector<std::uint64_t>& ids) {
  std::lock_guard guard(idle_lock_);
  // Newest first among those the sweep still has to visit.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (std::find(ids.begin(), ids.end(), it->id) == ids.end()) continue;
    IdleSession entry = std::move(*it);
    idle_.erase(std::next(it).base());
    return entry;
  }
  return std::nullopt;
}

std::unique_ptr<imap::Session> ImapPool::put_back(std::unique_ptr<imap::Session> session, bool bounded) {
  std::lock_guard guard(idle_lock_);
  if (retired_ || (bounded && idle_.size() >= kMaxIdleSessions)) return session;
  idle_.push_back(IdleSession{std::move(session), Clock::now(), ++next_id_});
  return nullptr;
}

std::vector<std::unique_ptr<imap::Session>> ImapPool::take_all() {
  std::lock_guard guard(idle_lock_);
  retired_ = true;
  std::vector<std::unique_ptr<imap::Session>> out;
  for (auto& entry : idle_) out.push_back(std::move(entry.session));
  idle_.clear();
  return out;
}

// --- registry ---

asio::awaitable<std::shared_ptr<ImapPool>> get_or_create_pool(std::string key, ImapServerParams params) {
  if (auto found = find_pool(key)) co_return found;
  std::shared_ptr<ImapPool> created;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.pools.find(key);
    if (it != r.pools.end()) co_return it->second;  // another task created it meanwhile
    created = std::make_shared<ImapPool>(key, std::move(params));
    r.pools.emplace(key, created);
  }
  auto& rt = runtime::global_runtime();
  asio::co_spawn(rt.make_strand(), pool_keepalive_task(std::weak_ptr<ImapPool>(created)), asio::detached);
  co_return created;
}

asio::awaitable<void> retire_pool(std::string key) {
  std::shared_ptr<ImapPool> pool;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.pools.find(key);
    if (it == r.pools.end()) co_return;
    pool = std::move(it->second);
    r.pools.erase(it);
  }
  auto idle = pool->take_all();
  pool.reset();
  for (auto& session : idle) {
    auto op = logout_and_close(std::move(session));
    co_await std::move(op);
  }
}

// --- checkout and release ---

asio::awaitable<Result<PoolGuard>> checkout_session(std::shared_ptr<ImapPool> pool) {
  auto acquire = pool->permits().acquire();
  auto permit = co_await std::move(acquire);
  if (!permit) co_return fail(std::string(kPoolSemaphoreClosed));
  const auto& limits = runtime::durations();
  for (;;) {
    auto entry = pool->take_newest();
    if (!entry) break;
    std::unique_ptr<imap::Session> session = std::move(entry->session);
    if (session->is_broken()) continue;
    // Only a session idle this long is worth a round trip before reuse.
    if (Clock::now() - entry->returned_at < limits.imap_idle_reuse_check) {
      co_return PoolGuard(std::move(session), pool, std::move(permit));
    }
    auto check = noop_ok(*session);
    if (co_await std::move(check)) co_return PoolGuard(std::move(session), pool, std::move(permit));
    // Failed its check: dropped here, and the next newest is tried under the same permit.
  }
  auto attempt = limit_connect_time(limits.imap_connect, pool->params());
  BoundedConnect connected = co_await std::move(attempt);
  switch (connected.outcome) {
    case BoundedConnect::Outcome::connected:
      co_return PoolGuard(std::move(connected.session), pool, std::move(permit));
    case BoundedConnect::Outcome::failed:
      co_return fail(std::move(connected.error));
    case BoundedConnect::Outcome::timed_out:
      break;
  }
  co_return fail(std::string(kPoolConnectTimedOut));
}

void release_session(PoolGuard& guard) {
  std::unique_ptr<imap::Session> session = std::move(guard.session_);
  if (session) {
    auto pool = guard.pool_.lock();
    // Only a session whose last exchange ended cleanly goes back: one that was
    // abandoned or failed mid-way could hand stale responses to the next user.
    if (pool && guard.reusable && !session->is_broken()) session = pool->put_back(std::move(session), true);
    session.reset();  // closes whatever was not kept
  }
  guard.pool_.reset();
  guard.permit_.release();
}

// --- opening a session ---

asio::awaitable<std::expected<std::unique_ptr<imap::Session>, SessionOpenFailure>> open_logged_in_session(
    std::string host, std::uint16_t port, std::string username, std::string password) {
  auto executor = co_await asio::this_coro::executor;
  auto connect = net::TlsStream::connect_tls(executor, host, port);
  auto stream = co_await std::move(connect);
  if (!stream) co_return std::unexpected(transport_failure(std::move(stream.error().message)));
  // The greeting is read as part of logging in.
  auto start = imap::Session::start(std::move(*stream));
  auto session = co_await std::move(start);
  if (!session) co_return std::unexpected(SessionOpenFailure{SessionOpenFailure::Step::login, session.error().display()});
  auto login = (*session)->login(username, password);
  auto logged_in = co_await std::move(login);
  if (!logged_in) {
    co_return std::unexpected(SessionOpenFailure{SessionOpenFailure::Step::login, logged_in.error().display()});
  }
  co_return std::move(*session);
}

asio::awaitable<Result<std::unique_ptr<imap::Session>>> connect_session(ImapServerParams params) {
  // An account without a server name fails here: the resolver would read the
  // empty name as this machine and hand the credentials to whatever listens
  // on the port locally.
  if (params.host.empty()) co_return fail("IMAP connect: no host name");
  auto open = open_logged_in_session(std::move(params.host), params.port, std::move(params.username),
                                     std::move(params.password));
  auto opened = co_await std::move(open);
  if (opened) co_return std::move(*opened);
  const SessionOpenFailure& failure = opened.error();
  switch (failure.step) {
    case SessionOpenFailure::Step::tls:
      co_return fail("IMAP TLS: {}", failure.text);
    case SessionOpenFailure::Step::connect:
      co_return fail("IMAP connect: {}", failure.text);
    case SessionOpenFailure::Step::login:
      break;
  }
  co_return fail("IMAP login: {}", failure.text);
}

asio::awaitable<BoundedConnect> limit_connect_time(Clock::duration limit, ImapServerParams params) {
  auto op = connect_session(std::move(params));
  auto raced = runtime::with_deadline(std::move(op), limit);
  auto r = co_await std::move(raced);
  BoundedConnect out;
  if (!r) {
    out.outcome = BoundedConnect::Outcome::timed_out;
  } else if (!*r) {
    out.outcome = BoundedConnect::Outcome::failed;
    out.error = r->error().message;
  } else {
    out.outcome = BoundedConnect::Outcome::connected;
    out.session = std::move(**r);
  }
  co_return out;
}

asio::awaitable<void> keepalive_sweep(std::shared_ptr<ImapPool> pool) {
  std::vector<std::uint64_t> to_visit;
  {
    std::lock_guard guard(pool->idle_lock_);
    for (const auto& entry : pool->idle_) to_visit.push_back(entry.id);
  }
  while (!to_visit.empty()) {
    // Never waits for a permit, so the sweep never delays an operation.
    auto permit = pool->permits().try_acquire();
    if (!permit) co_return;
    auto entry = pool->take_unvisited(to_visit);
    if (!entry) co_return;
    to_visit.erase(std::find(to_visit.begin(), to_visit.end(), entry->id));
    std::unique_ptr<imap::Session> session = std::move(entry->session);
    if (session->is_broken()) continue;
    auto check = noop_ok(*session);
    if (co_await std::move(check)) {
      session = pool->put_back(std::move(session), false);
    }
    session.reset();
  }
}

}  // namespace velto::mail
