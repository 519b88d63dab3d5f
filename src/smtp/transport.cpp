// The pooled SMTP transport: permits, reuse after a NOOP check, and the idle
// timer that closes sessions nobody used for smtp_pool_idle.
#include "smtp/transport.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/durations.hpp"
#include "runtime/semaphore.hpp"

namespace velto::smtp {

using Clock = std::chrono::steady_clock;

struct Transport::Shared {
  explicit Shared(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}

  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point returned_at;
  };

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched only on `strand`
  std::mutex lock;           // guards `idle` and `closed`; never held across a wait
  std::vector<Idle> idle;    // oldest first, newest last
  std::size_t max_idle = kDefaultMaxConnections;
  bool closed = false;

  // Wakes the idle timer's task so that it looks at the list again.
  void nudge(const std::shared_ptr<Shared>& self) {
    asio::post(strand, [self] { self->timer.cancel(); });
  }
};

namespace {

// Closes every idle session that has waited smtp_pool_idle or longer (with a
// QUIT), then sleeps until the next one is due or the list changes. Ends
// when the transport has gone. Runs on the shared strand, holding only the
// shared state, so it never keeps the transport alive.
asio::awaitable<void> idle_timer_task(std::shared_ptr<Transport::Shared> shared) {
  for (;;) {
    const auto limit = Clock::duration(runtime::durations().smtp_pool_idle);
    std::vector<std::unique_ptr<Connection>> expired;
    auto next = Clock::time_point::max();
    {
      std::lock_guard guard(shared->lock);
      if (shared->closed) co_return;
      const auto now = Clock::now();
      auto keep = std::stable_partition(shared->idle.begin(), shared->idle.end(),
                                        [&](const Transport::Shared::Idle& e) { return now - e.returned_at < limit; });
      for (auto it = keep; it != shared->idle.end(); ++it) expired.push_back(std::move(it->connection));
      shared->idle.erase(keep, shared->idle.end());
      for (const auto& e : shared->idle) next = std::min(next, e.returned_at + limit);
    }
    if (!expired.empty()) {
      for (auto& c : expired) {
        auto bye = c->quit();
        co_await std::move(bye);
      }
      continue;  // QUIT took time: look again before sleeping
    }
    shared->timer.expires_at(next);
    std::error_code ec;
    co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

struct Transport::Private {};

Transport::Transport(Private, asio::any_io_executor ex, ServerSettings settings, std::size_t max_connections)
    : ex_(std::move(ex)),
      settings_(std::move(settings)),
      permits_(std::make_shared<runtime::AsyncSemaphore>(std::max<std::size_t>(1, max_connections))),
      shared_(std::make_shared<Shared>(ex_)) {
  shared_->max_idle = std::max<std::size_t>(1, max_connections);
}

std::shared_ptr<Transport> Transport::create(asio::any_io_executor ex, ServerSettings settings,
                                             std::size_t max_connections) {
  auto transport = std::make_shared<Transport>(Private{}, ex, std::move(settings), max_connections);
  asio::co_spawn(transport->shared_->strand, idle_timer_task(transport->shared_), asio::detached);
  return transport;
}

Transport::~Transport() {
  std::vector<Shared::Idle> idle;
  {
    std::lock_guard guard(shared_->lock);
    shared_->closed = true;
    idle.swap(shared_->idle);
  }
  shared_->nudge(shared_);
  for (auto& e : idle) e.connection->close();
}

std::size_t Transport::idle_count() const {
  std::lock_guard guard(shared_->lock);
  return shared_->idle.size();
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Transport::checkout() {
  for (;;) {
    std::optional<Shared::Idle> newest;
    {
      std::lock_guard guard(shared_->lock);
      if (!shared_->idle.empty()) {
        newest.emplace(std::move(shared_->idle.back()));
        shared_->idle.pop_back();
      }
    }
    if (!newest) break;
    // A session the server has dropped meanwhile fails its NOOP and is closed.
    auto check = newest->connection->noop();
    auto alive = co_await std::move(check);
    if (alive) co_return std::move(newest->connection);
  }
  auto opening = Connection::open(ex_, settings_, runtime::durations().smtp_step);
  auto opened = co_await std::move(opening);
  if (opened) opened_.fetch_add(1);
  co_return opened;
}

void Transport::give_back(std::unique_ptr<Connection> connection) {
  if (!connection || connection->broken()) return;
  bool was_empty = false;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->closed || shared_->idle.size() >= shared_->max_idle) {
      connection->close();
      return;
    }
    was_empty = shared_->idle.empty();
    shared_->idle.push_back({std::move(connection), Clock::now()});
  }
  // Entries only ever expire later than the ones already listed, so the timer
  // needs a new look only when the list was empty.
  if (was_empty) shared_->nudge(shared_);
}

asio::awaitable<Result<void>> Transport::send(Envelope envelope, std::string_view message) {
  auto acquiring = permits_->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return fail("cancelled while waiting for a connection");
  auto checking_out = checkout();
  auto connection = co_await std::move(checking_out);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto sending = (*connection)->send(std::move(envelope), message);
  auto sent = co_await std::move(sending);
  give_back(std::move(*connection));
  co_return sent;
}

}  // namespace velto::smtp
