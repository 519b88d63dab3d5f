// The work queue of one of the current user's databases, and group commit.
//
// Everything a command does with a database goes through that database's
// queue: jobs run one at a time, in arrival order, on the blocking pool, by a
// drain that works through the queue without handing over between jobs. A
// command waits for its job without holding any thread, so a backlog of
// thousands of writes ties up one pool thread and no runtime worker.
//
// Writes are not committed one by one: consecutive writes in the queue are
// taken together and committed in one transaction (run_group). One write failing fails alone; every write learns
// its outcome only after its group committed, so an answered write is in the
// database. After each group the oldest waiting job runs before the writes
// queued ahead of it: a read behind thousands of writes waits for one group.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/detail/invoke_catching.hpp"

namespace velto::offline {

class SharedConnection;

// One write of a group: runs on the locked connection inside the group's
// transaction. It reads its own clock, since a group may wait behind others.
// It may run twice (again after another write of its group failed), so it
// must not use up what it captured, and it takes no savepoint of its own
// (the group provides one when it needs it; see run_group).
using GroupWrite = std::move_only_function<Result<void>(db::Connection&)>;

// The most writes one group takes. Bounds how long a job queued behind a
// backlog of writes waits: one group, not the backlog.
inline constexpr std::size_t kMaxGroupWrites = 256;

// Work a database wants done at the end of every group, inside its
// transaction, given how many writes of the group succeeded (upkeep that
// rows committed one by one used to trigger by themselves). Its failures are
// its own: only one that ends the transaction fails the group.
using GroupEpilogue = std::function<void(db::Connection&, std::size_t writes)>;

// Runs `writes` in one transaction (BEGIN IMMEDIATE ... COMMIT), in order.
// A savepoint per write would be the plain way to let one write fail alone,
// but each savepoint makes the full-text index write out its pending rows,
// so the writes first run without any; when one fails, the transaction is
// rolled back and the others run again, each inside a savepoint of its own.
// Gives one result per write:
//  - a write that failed is undone alone and gets its own error;
//  - the others get success only when the COMMIT succeeded, else its error;
//  - when the transaction cannot begin, or a failure ended it early (SQLite
//    rolls a transaction back by itself on some I/O and memory errors), every
//    write of the group fails: none of them is in the database.
// A write that throws counts as failed with "write failed: {what}".
// `after`, when given, runs before the COMMIT. The caller holds the
// connection's lock.
std::vector<Result<void>> run_group(db::Connection& conn, std::span<GroupWrite> writes,
                                    const GroupEpilogue& after = {});

// One short step of upkeep that can wait until nothing is queued, run in a
// transaction of its own; true while it may have more to do. Failures are
// its own.
using IdleUpkeep = std::function<bool(db::Connection&)>;

class WorkQueue {
 public:
  // `after_group` runs at the end of every group of writes (see run_group).
  // `when_idle`, after a group, runs step by step once nothing has been
  // queued for a moment (100 ms), on the group's connection, until it has
  // nothing left to do or the pool shuts down; whatever is queued meanwhile
  // goes first, so a step delays it by one step at most.
  explicit WorkQueue(GroupEpilogue after_group = {}, IdleUpkeep when_idle = {});
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Runs `job` (a callable returning R) after every job queued before it, on
  // a pool thread, and gives its outcome: Result<R> (a job returning
  // Result<U> keeps that type); an exception thrown by the job becomes
  // "blocking job failed: {what}". The job takes the connection's lock
  // itself; no other job of this queue holds it meanwhile.
  template <class F>
  asio::awaitable<runtime::RunResultT<F>> run(F job);

  // Queues `write` for a group commit on `conn` and waits for its outcome
  // (see run_group). Consecutive writes on the same connection form a group.
  asio::awaitable<Result<void>> write(SharedConnection conn, GroupWrite write);

  // Blocks until no drain runs (every job has run and its caller has been
  // woken, and the idle upkeep is done) or `limit` passes; true when idle. A
  // runtime whose coroutines use the queue must not be destroyed before:
  // waking them touches it.
  bool wait_idle(std::chrono::milliseconds limit) const;

  struct State;

 private:
  asio::awaitable<Result<void>> run_task(std::move_only_function<void()> task);
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------

namespace detail {
template <class Out, class F>
std::move_only_function<void()> task_for(F job, std::shared_ptr<std::optional<Out>> out) {
  return [job = std::move(job), out = std::move(out)]() mutable {
    out->emplace(runtime::detail::invoke_catching<Out>(job));
  };
}
}  // namespace detail

template <class F>
asio::awaitable<runtime::RunResultT<F>> WorkQueue::run(F job) {
  using Out = runtime::RunResultT<F>;
  auto out = std::make_shared<std::optional<Out>>();
  auto task = detail::task_for<Out>(std::move(job), out);
  auto running = run_task(std::move(task));
  Result<void> ran = co_await std::move(running);
  if (!ran) co_return Out(std::unexpected(ran.error()));
  co_return std::move(**out);
}

}  // namespace velto::offline
