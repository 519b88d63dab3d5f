// A database's work queue: the queued jobs and writes, the drain that runs
// them on the blocking pool, and the group's transaction.
#include "offline/write_queue.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "offline/savepoint.hpp"
#include "offline/store.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/runtime.hpp"

namespace velto::offline {

namespace {
using WaiterPtr = std::shared_ptr<runtime::detail::Waiter<Result<void>>>;

// A job (task set) or a write (write and conn set).
struct Item {
  std::move_only_function<void()> task;
  GroupWrite write;
  SharedConnection conn;
  WaiterPtr waiter;
};
}  // namespace

struct WorkQueue::State {
  GroupEpilogue after_group;  // set once, before any use
  IdleUpkeep when_idle;       // likewise
  mutable std::mutex mutex;  // guards the members below, never held while a job runs
  std::deque<Item> items;    // in arrival order
  std::size_t jobs = 0;      // how many of `items` are jobs
  bool job_next = false;     // a group just ran: a waiting job goes first
  bool draining = false;     // a drain runs and will take what is queued
  std::condition_variable idle;  // draining became false
  std::condition_variable arrived;  // an item was queued
};

WorkQueue::WorkQueue(GroupEpilogue after_group, IdleUpkeep when_idle) : state_(std::make_shared<State>()) {
  state_->after_group = std::move(after_group);
  state_->when_idle = std::move(when_idle);
}

bool WorkQueue::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [&] { return !state_->draining; });
}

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

enum class Pass { fast, precise };

// One attempt at the group's transaction over the writes still `open`.
// The fast pass runs them back to back; at the first failure it rolls the
// transaction back, records that write's error, and gives false so that the
// caller runs the others again. The precise pass puts each write in a
// savepoint of its own, so a failure undoes only that write.
// Returns true when the attempt is over (committed, or failed as a whole).
bool attempt(db::Connection& conn, std::span<GroupWrite> writes, std::vector<bool>& open,
             std::vector<Result<void>>& results, Pass pass, const GroupEpilogue& after) {
  auto fail_open = [&](const Error& e) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (open[i]) results[i] = std::unexpected(e);
    }
  };
  // IMMEDIATE: the write lock is taken now (waiting up to the busy time-out
  // for another process), not half-way through the group.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
    fail_open(begun.error());
    return true;
  }
  std::vector<std::size_t> done;  // writes that succeeded in this attempt
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!open[i]) continue;
    std::optional<Savepoint> sp;
    if (pass == Pass::precise) {
      auto begun = Savepoint::begin(conn, "group_write");
      if (!begun) {
        if (!conn.in_transaction()) {
          fail_open(begun.error());
          return true;
        }
        results[i] = std::unexpected(begun.error());
        open[i] = false;
        continue;
      }
      sp.emplace(std::move(*begun));
    }
    Result<void> r = run_one(writes[i], conn);
    if (r && sp) r = sp->release();
    if (r) {
      done.push_back(i);
      continue;
    }
    if (!conn.in_transaction()) {
      // The failure took the whole transaction with it (SQLite does so on
      // some I/O and memory errors): nothing of the group is in the
      // database, and the cause is not this write's alone.
      fail_open(r.error());
      return true;
    }
    results[i] = std::move(r);
    open[i] = false;
    if (pass == Pass::fast) {
      (void)conn.exec("ROLLBACK");
      return false;
    }
    sp->rollback();
  }
  if (after && !done.empty()) {
    try {
      after(conn, done.size());
    } catch (...) {
      // Upkeep only; the writes stand unless it ended the transaction.
    }
    if (!conn.in_transaction()) {
      fail_open(Error("the transaction ended in the upkeep after the group"));
      return true;
    }
  }
  if (auto committed = conn.exec("COMMIT"); !committed) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    fail_open(committed.error());
    return true;
  }
  for (std::size_t i : done) results[i] = {};
  return true;
}

}  // namespace

std::vector<Result<void>> run_group(db::Connection& conn, std::span<GroupWrite> writes,
                                    const GroupEpilogue& after) {
  std::vector<Result<void>> results(writes.size());
  std::vector<bool> open(writes.size(), true);
  // Savepoints cost: each makes the full-text index write out its pending
  // rows as a segment of its own. So the group first runs without them, and
  // only when a write fails are the others run again, each in a savepoint.
  if (!attempt(conn, writes, open, results, Pass::fast, after)) {
    (void)attempt(conn, writes, open, results, Pass::precise, after);
  }
  return results;
}

// ---- the drain ---------------------------------------------------------------

namespace {

// The next piece of work: one job, or the writes at the front of the queue
// that share a connection (at most kMaxGroupWrites). After a group, the
// oldest waiting job goes before the writes queued ahead of it, so a job
// behind a backlog of writes waits for one group, not the backlog. (None of
// those writes has been answered yet, so taking the job first is an order
// the callers could have seen anyway.)
// Empty when the queue is empty, in which case the drain ends (unless it
// `stays` for idle upkeep), decided under the same lock that enqueue() uses
// to start one.
std::vector<Item> take_next(WorkQueue::State& s, bool stays) {
  std::vector<Item> next;
  std::lock_guard guard(s.mutex);
  if (s.items.empty()) {
    if (stays) return next;
    s.draining = false;
    s.idle.notify_all();
    return next;
  }
  auto job = s.items.begin();
  if (s.job_next && s.jobs > 0) {
    while (!job->task) ++job;
  }
  if (job->task) {
    next.push_back(std::move(*job));
    s.items.erase(job);
    --s.jobs;
    s.job_next = false;
    return next;
  }
  while (!s.items.empty() && !s.items.front().task && next.size() < kMaxGroupWrites &&
         (next.empty() || s.items.front().conn.same_as(next.front().conn))) {
    next.push_back(std::move(s.items.front()));
    s.items.pop_front();
  }
  s.job_next = true;
  return next;
}

// The task catches what its callable throws and keeps the outcome for the
// caller; the waiter only learns that the job has run.
void run_job(Item& job) {
  job.task();
  job.waiter->complete({});
}

void run_writes(std::vector<Item>& group, const GroupEpilogue& after) {
  std::vector<Result<void>> results;
  try {
    const SharedConnection& conn = group.front().conn;
    auto lock = conn.lock();
    if (!lock) {
      results.assign(group.size(), std::unexpected(lock.error()));
    } else {
      std::vector<GroupWrite> writes;
      writes.reserve(group.size());
      for (Item& item : group) writes.push_back(std::move(item.write));
      results = run_group(lock->connection(), writes, after);
    }
  } catch (const std::exception& e) {
    results.assign(group.size(), fail("write group failed: {}", e.what()));
  } catch (...) {
    results.assign(group.size(), fail("write group failed: unknown exception"));
  }
  // Answers go out only now, after the group's COMMIT.
  for (std::size_t i = 0; i < group.size(); ++i) group[i].waiter->complete(std::move(results[i]));
}

// One step of idle upkeep; false when it has nothing left to do or cannot
// go on (the connection is unusable, or the step failed).
bool run_idle_step(const SharedConnection& conn, const IdleUpkeep& step) {
  try {
    auto lock = conn.lock();
    if (!lock) return false;
    db::Connection& c = lock->connection();
    const bool more = step(c);
    if (c.in_transaction()) (void)c.exec("ROLLBACK");
    return more;
  } catch (...) {
    return false;
  }
}

// Idle upkeep starts only once the queue has stayed empty this long: the
// commands of a burst can fall behind the drain for a moment, and upkeep
// started then would run in the middle of the burst.
constexpr std::chrono::milliseconds kQuietBeforeUpkeep{100};

// True when nothing was queued within `quiet`.
bool stays_empty(WorkQueue::State& s, std::chrono::milliseconds quiet) {
  std::unique_lock lock(s.mutex);
  return !s.arrived.wait_for(lock, quiet, [&] { return !s.items.empty(); });
}

// Works through the queue until it is empty and the idle upkeep after its
// last group is done, on one pool thread, without handing over between jobs.
void drain(const std::shared_ptr<WorkQueue::State>& state) {
  // The connection of the last group, while its idle upkeep is not done.
  std::optional<SharedConnection> upkeep;
  bool quiet = false;  // nothing was queued for kQuietBeforeUpkeep since the last item
  for (;;) {
    std::vector<Item> next = take_next(*state, upkeep.has_value());
    if (next.empty()) {
      if (!upkeep) return;
      if (!quiet) {
        quiet = stays_empty(*state, kQuietBeforeUpkeep);
        continue;
      }
      // Upkeep nobody waits for does not hold up the end of the process: the
      // next group picks it up where it stopped.
      if (runtime::global_runtime().blocking().stopping() || !run_idle_step(*upkeep, state->when_idle)) {
        upkeep.reset();
      }
      continue;
    }
    quiet = false;
    if (next.front().task) {
      run_job(next.front());
    } else {
      run_writes(next, state->after_group);
      if (state->when_idle) upkeep = next.front().conn;
    }
  }
}

// Runs once the caller's coroutine has suspended: queues the item and, when
// no drain runs, starts one on the blocking pool.
auto enqueue(std::shared_ptr<WorkQueue::State> state, Item item) {
  return [state = std::move(state), item = std::move(item)](WaiterPtr waiter) mutable {
    item.waiter = std::move(waiter);
    bool start = false;
    {
      std::lock_guard guard(state->mutex);
      if (item.task) ++state->jobs;
      state->items.push_back(std::move(item));
      state->arrived.notify_one();
      if (!state->draining) {
        state->draining = true;
        start = true;
      }
    }
    if (!start) return;
    if (runtime::global_runtime().blocking().submit([state] { drain(state); })) return;
    // The pool is shutting down: nothing will run what is queued.
    std::deque<Item> dropped;
    {
      std::lock_guard guard(state->mutex);
      dropped.swap(state->items);
      state->jobs = 0;
      state->draining = false;
      state->idle.notify_all();
    }
    for (Item& i : dropped) i.waiter->complete(fail(runtime::kBlockingPoolClosed));
  };
}

// A queued item cannot be taken back once the drain may hold it; a cancelled
// caller simply learns the outcome later (or never, if it is gone).
auto keep_queued() {
  return [](const WaiterPtr&) {};
}

}  // namespace

asio::awaitable<Result<void>> WorkQueue::run_task(std::move_only_function<void()> task) {
  Item item;
  item.task = std::move(task);
  auto queue = enqueue(state_, std::move(item));
  auto cancel = keep_queued();
  return runtime::detail::suspend<Result<void>>(std::move(queue), std::move(cancel));
}

asio::awaitable<Result<void>> WorkQueue::write(SharedConnection conn, GroupWrite write) {
  Item item;
  item.write = std::move(write);
  item.conn = std::move(conn);
  auto queue = enqueue(state_, std::move(item));
  auto cancel = keep_queued();
  return runtime::detail::suspend<Result<void>>(std::move(queue), std::move(cancel));
}

}  // namespace velto::offline
