// The account task supervisor: runs, their tasks and the stop that waits for
// them.
//
// Every task runs on a strand of its own with a cancellation signal bound to
// it. The signal is touched only on that strand: the task is started there,
// stop posts its notices there, and the task's end is recorded there.
#include "mail/account_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/ascii.hpp"
#include "runtime/deadline.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

namespace velto::mail {
namespace detail {

struct CacheGate {
  std::shared_mutex lock;
  bool closed = false;  // written under the exclusive lock
};

struct TaskHandle {
  explicit TaskHandle(asio::strand<runtime::Runtime::Executor> s) : strand(std::move(s)) {}
  asio::strand<runtime::Runtime::Executor> strand;
  asio::cancellation_signal signal;  // strand only
  bool done = false;                 // strand only
};

struct AccountRun {
  std::string account_id;
  std::shared_ptr<CacheGate> cache;
  std::mutex lock;  // guards everything below and orders event sends against the stop
  std::atomic<bool> stopping{false};
  std::vector<std::shared_ptr<TaskHandle>> tasks;  // running, in start order
  std::vector<std::string> watched;
  std::vector<std::shared_ptr<runtime::detail::Waiter<bool>>> idle_waiters;  // woken when `tasks` empties
};

}  // namespace detail

namespace {

using detail::AccountRun;
using detail::TaskHandle;
using Waiter = runtime::detail::Waiter<bool>;

// How often a stop repeats its cancellation while tasks still run.
constexpr std::chrono::milliseconds kStopRepeat{50};

void report_escaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // a stopped task
    fmt::print(stderr, "[account_tasks] task failed: {}\n", e.what());
  } catch (const std::exception& e) {
    fmt::print(stderr, "[account_tasks] task failed: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "[account_tasks] task failed: unknown exception\n");
  }
}

// Records the end of a task on its strand and wakes whoever waits for the run
// to have no task left.
struct TaskEnd {
  std::shared_ptr<AccountRun> run;
  std::shared_ptr<TaskHandle> handle;
  std::function<void()> on_end;

  void operator()(std::exception_ptr error) {
    report_escaped(error);
    handle->done = true;
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard guard(run->lock);
      auto& tasks = run->tasks;
      tasks.erase(std::remove(tasks.begin(), tasks.end(), handle), tasks.end());
      if (tasks.empty()) wake.swap(run->idle_waiters);
    }
    for (auto& w : wake) w->complete(true);
    if (on_end) on_end();
  }
};

asio::awaitable<void> supervised(AccountTasks::Body body, TaskScope scope) {
  // Cancellation reaches the wait in progress as an error; the task then
  // sees stopping() and ends on its own, through its normal clean-up.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (scope.stopping()) co_return;
  auto op = body(scope);
  co_await std::move(op);
}

// Waits until the run has no task left; false when cancelled first.
asio::awaitable<bool> wait_idle(std::shared_ptr<AccountRun> run) {
  auto enqueue = [run](std::shared_ptr<Waiter> w) {
    {
      std::lock_guard guard(run->lock);
      if (!run->tasks.empty()) {
        run->idle_waiters.push_back(std::move(w));
        return;
      }
    }
    w->complete(true);
  };
  auto cancel = [run](std::shared_ptr<Waiter> w) {
    runtime::detail::cancel_waiting(run->lock, run->idle_waiters, w, false);
  };
  return runtime::detail::suspend<bool>(std::move(enqueue), std::move(cancel));
}

asio::awaitable<void> stop_run(std::shared_ptr<AccountRun> run) {
  {
    std::lock_guard guard(run->lock);
    run->stopping = true;
  }
  const auto give_up_at = std::chrono::steady_clock::now() + AccountTasks::kStopLimit;
  for (;;) {
    std::vector<std::shared_ptr<TaskHandle>> tasks;
    {
      std::lock_guard guard(run->lock);
      tasks = run->tasks;
    }
    if (tasks.empty()) co_return;
    for (auto& h : tasks) {
      asio::post(h->strand, [h] {
        if (!h->done) h->signal.emit(asio::cancellation_type::terminal);
      });
    }
    auto idle = wait_idle(run);
    auto bounded = runtime::with_deadline(std::move(idle), kStopRepeat);
    auto ended = co_await std::move(bounded);
    if (ended && *ended) co_return;
    if (std::chrono::steady_clock::now() >= give_up_at) {
      fmt::print(stderr, "[account_tasks] tasks of {} still running after {} s\n", run->account_id,
                 AccountTasks::kStopLimit.count());
      co_return;
    }
  }
}

bool launch(runtime::Runtime& runtime, const std::shared_ptr<AccountRun>& run, AccountTasks::Body body,
            std::function<void()> on_end) {
  auto handle = std::make_shared<TaskHandle>(runtime.make_strand());
  {
    std::lock_guard guard(run->lock);
    if (run->stopping) return false;
    run->tasks.push_back(handle);
  }
  // Started on its strand, so the signal's slot is armed there and nowhere else.
  asio::dispatch(handle->strand, [run, handle, body = std::move(body), on_end = std::move(on_end)]() mutable {
    TaskEnd end{run, handle, std::move(on_end)};
    asio::co_spawn(handle->strand, supervised(std::move(body), TaskScope(run)),
                   asio::bind_cancellation_slot(handle->signal.slot(),
                                                asio::bind_executor(handle->strand, std::move(end))));
  });
  return true;
}

}  // namespace

// --- TaskScope ---

TaskScope::TaskScope(std::shared_ptr<detail::AccountRun> run) : run_(std::move(run)) {}

bool TaskScope::stopping() const { return run_ && run_->stopping.load(); }

void TaskScope::send_event(const runtime::BroadcastSender& sender, std::string text) const {
  if (!run_) {
    (void)sender.send(std::move(text));
    return;
  }
  std::lock_guard guard(run_->lock);
  if (run_->stopping) return;
  (void)sender.send(std::move(text));
}

bool TaskScope::with_cache(const std::function<void()>& job) const {
  if (!run_) {
    job();
    return true;
  }
  std::shared_lock guard(run_->cache->lock);
  if (run_->cache->closed) return false;
  job();
  return true;
}

// --- AccountTasks ---

AccountTasks::AccountTasks(runtime::Runtime& runtime) : runtime_(runtime) {}

AccountTasks::~AccountTasks() = default;

AccountTasks& AccountTasks::global() {
  static AccountTasks* instance = new AccountTasks(runtime::global_runtime());  // lives until the process ends
  return *instance;
}

std::shared_ptr<detail::AccountRun> AccountTasks::make_run(const std::string& account_id) {
  auto run = std::make_shared<AccountRun>();
  run->account_id = account_id;
  if (shut_down_) run->stopping = true;
  return run;
}

TaskScope AccountTasks::scope_of(const std::string& account_id) {
  std::lock_guard guard(lock_);
  auto& run = runs_[account_id];
  if (!run) {
    run = make_run(account_id);
    auto& gate = gates_[account_id];
    if (!gate) gate = std::make_shared<detail::CacheGate>();
    run->cache = gate;
  }
  return TaskScope(run);
}

TaskScope AccountTasks::process_scope() {
  std::lock_guard guard(lock_);
  if (!process_run_) {
    process_run_ = make_run("");
    process_run_->cache = std::make_shared<detail::CacheGate>();
  }
  return TaskScope(process_run_);
}

bool AccountTasks::spawn(const TaskScope& scope, Body body) {
  if (!scope.run()) return false;
  return launch(runtime_, scope.run(), std::move(body), {});
}

asio::awaitable<bool> AccountTasks::run(const TaskScope& scope, Body body) {
  if (!scope.run()) co_return false;
  auto signal = std::make_shared<runtime::Signal>();
  if (!launch(runtime_, scope.run(), std::move(body), [signal] { signal->set(); })) co_return false;
  auto wait = runtime::Signal::wait(signal);
  co_return co_await std::move(wait);
}

bool AccountTasks::claim_watch(const TaskScope& scope, const std::string& mailbox) {
  if (!scope.run()) return false;
  AccountRun& run = *scope.run();
  std::lock_guard guard(run.lock);
  if (run.stopping) return false;
  for (const std::string& m : run.watched) {
    if (m == mailbox || (is_inbox(m) && is_inbox(mailbox))) return false;
  }
  if (run.watched.size() >= kMaxWatchersPerAccount) return false;
  run.watched.push_back(mailbox);
  return true;
}

asio::awaitable<std::vector<std::string>> AccountTasks::stop(std::string account_id, bool close_cache) {
  std::shared_ptr<AccountRun> run;
  std::shared_ptr<detail::CacheGate> gate;
  {
    std::lock_guard guard(lock_);
    if (auto it = runs_.find(account_id); it != runs_.end()) {
      run = std::move(it->second);
      runs_.erase(it);
    }
    if (close_cache) {
      if (auto it = gates_.find(account_id); it != gates_.end()) {
        gate = std::move(it->second);
        gates_.erase(it);
      }
    }
  }
  std::vector<std::string> watched;
  if (run) {
    auto stopping = stop_run(run);
    co_await std::move(stopping);
    std::lock_guard guard(run->lock);
    watched = run->watched;
  }
  if (gate) {
    // Waits for a cache job still running (its task has ended, the job may
    // not have); every later one finds the gate closed.
    auto close = runtime_.blocking().run([gate] {
      std::unique_lock guard(gate->lock);
      gate->closed = true;
    });
    (void)co_await std::move(close);
  }
  co_return watched;
}

asio::awaitable<void> AccountTasks::shutdown() {
  std::vector<std::shared_ptr<AccountRun>> runs;
  {
    std::lock_guard guard(lock_);
    shut_down_ = true;
    for (auto& [id, run] : runs_) runs.push_back(run);
    runs_.clear();
    if (process_run_) runs.push_back(process_run_);
  }
  for (auto& run : runs) {
    auto stopping = stop_run(run);
    co_await std::move(stopping);
  }
}

std::size_t AccountTasks::running() const {
  std::vector<std::shared_ptr<AccountRun>> runs;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, run] : runs_) runs.push_back(run);
    if (process_run_) runs.push_back(process_run_);
  }
  std::size_t n = 0;
  for (auto& run : runs) {
    std::lock_guard guard(run->lock);
    n += run->tasks.size();
  }
  return n;
}

bool is_inbox(std::string_view mailbox) { return ascii_iequals(mailbox, "INBOX"); }

}  // namespace velto::mail
