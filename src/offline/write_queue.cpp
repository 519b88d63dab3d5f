// Connection turns and group commit: the queue of waiting writes, the drain
// that commits them group by group, and the group's transaction.
#include "offline/write_queue.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "offline/savepoint.hpp"
#include "offline/store.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/runtime.hpp"

namespace velto::offline {

namespace {
using WaiterPtr = std::shared_ptr<runtime::detail::Waiter<Result<void>>>;

struct QueuedWrite {
  GroupWrite write;
  WaiterPtr waiter;
};
}  // namespace

struct ConnectionQueue {
  runtime::AsyncSemaphore turn{1};
  std::mutex mutex;               // guards the two members below, never held across a wait
  std::deque<QueuedWrite> writes;  // in arrival order
  bool draining = false;          // a drain runs and will take what is queued
};

std::shared_ptr<ConnectionQueue> make_connection_queue() { return std::make_shared<ConnectionQueue>(); }

// ---- the group's transaction ------------------------------------------------

namespace {

Result<void> run_one(GroupWrite& write, db::Connection& conn) {
  try {
    return write(conn);
  } catch (const std::exception& e) {
    return fail("write failed: {}", e.what());
  } catch (...) {
    return fail("write failed: unknown exception");
  }
}

}  // namespace

std::vector<Result<void>> run_group(db::Connection& conn, std::span<GroupWrite> writes) {
  std::vector<Result<void>> results(writes.size());
  auto fail_all = [&](const Error& e) {
    for (auto& r : results) r = std::unexpected(e);
  };
  // IMMEDIATE: the write lock is taken now (waiting up to the busy time-out
  // for another process), not half-way through the group.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
    fail_all(begun.error());
    return results;
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto sp = Savepoint::begin(conn, "group_write");
    if (!sp) {
      results[i] = std::unexpected(sp.error());
      if (!conn.in_transaction()) {
        fail_all(sp.error());
        return results;
      }
      continue;
    }
    Result<void> r = run_one(writes[i], conn);
    if (r) r = sp->release();
    if (!r) {
      if (!conn.in_transaction()) {
        // The failure took the whole transaction with it: the writes before
        // this one are gone too, so none of the group may report success.
        fail_all(r.error());
        return results;
      }
      sp->rollback();
    }
    results[i] = std::move(r);
  }
  if (auto done = conn.exec("COMMIT"); !done) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    for (auto& r : results) {
      if (r) r = std::unexpected(done.error());
    }
  }
  return results;
}

// ---- turns and the drain ---------------------------------------------------

asio::awaitable<runtime::AsyncSemaphore::Permit> connection_turn(const SharedConnection& conn) {
  return conn.queue().turn.acquire();
}

namespace {

// Takes up to kMaxGroupWrites queued writes; when none is left, the drain
// ends, decided under the same lock that enqueue() uses to start one.
std::vector<QueuedWrite> take_group(ConnectionQueue& q) {
  std::vector<QueuedWrite> group;
  std::lock_guard guard(q.mutex);
  while (!q.writes.empty() && group.size() < kMaxGroupWrites) {
    group.push_back(std::move(q.writes.front()));
    q.writes.pop_front();
  }
  if (group.empty()) q.draining = false;
  return group;
}

// The blocking part of a group: the connection's lock, then the transaction.
auto group_job(SharedConnection conn, std::shared_ptr<std::vector<GroupWrite>> writes) {
  return [conn = std::move(conn), writes = std::move(writes)]() -> std::vector<Result<void>> {
    auto lock = conn.lock();
    if (!lock) return std::vector<Result<void>>(writes->size(), std::unexpected(lock.error()));
    return run_group(lock->connection(), *writes);
  };
}

void finish(std::vector<QueuedWrite>& group, Result<std::vector<Result<void>>> outcome) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!outcome) {
      group[i].waiter->complete(std::unexpected(outcome.error()));
    } else {
      group[i].waiter->complete(std::move((*outcome)[i]));
    }
  }
}

// Commits what is queued, one group per turn, until the queue is empty. The
// turn is taken per group, so commands waiting for the connection get in
// between two groups instead of after the whole backlog.
asio::awaitable<void> drain(SharedConnection conn) {
  ConnectionQueue& q = conn.queue();
  for (;;) {
    auto waiting = q.turn.acquire();
    runtime::AsyncSemaphore::Permit turn = co_await std::move(waiting);
    std::vector<QueuedWrite> group = take_group(q);
    if (group.empty()) co_return;
    auto writes = std::make_shared<std::vector<GroupWrite>>();
    writes->reserve(group.size());
    for (QueuedWrite& w : group) writes->push_back(std::move(w.write));
    auto job = group_job(conn, std::move(writes));
    // The queue must keep moving whatever happens here: an escaping
    // exception would leave the drain marked as running with nobody to
    // answer the writes behind it.
    Result<std::vector<Result<void>>> outcome = fail("write group failed");
    try {
      outcome = co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      outcome = fail("write group failed: {}", e.what());
    }
    turn.release();
    finish(group, std::move(outcome));
  }
}

// Runs once the writer's coroutine has suspended: queues the write and, when
// no drain runs, starts one on the writer's executor.
auto enqueue_write(SharedConnection conn, asio::any_io_executor executor, GroupWrite write) {
  return [conn = std::move(conn), executor = std::move(executor),
          write = std::move(write)](WaiterPtr waiter) mutable {
    ConnectionQueue& q = conn.queue();
    bool start = false;
    {
      std::lock_guard guard(q.mutex);
      q.writes.push_back(QueuedWrite{std::move(write), std::move(waiter)});
      if (!q.draining) {
        q.draining = true;
        start = true;
      }
    }
    if (start) asio::co_spawn(executor, drain(conn), asio::detached);
  };
}

// A queued write cannot be taken back once a group may hold it; a cancelled
// writer simply learns the outcome later (or never, if it is gone).
auto keep_queued() {
  return [](const WaiterPtr&) {};
}

}  // namespace

asio::awaitable<Result<void>> commit_in_group(SharedConnection conn, GroupWrite write) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto enqueue = enqueue_write(std::move(conn), std::move(executor), std::move(write));
  auto cancel = keep_queued();
  auto waiting = runtime::detail::suspend<Result<void>>(std::move(enqueue), std::move(cancel));
  co_return co_await std::move(waiting);
}

}  // namespace velto::offline
