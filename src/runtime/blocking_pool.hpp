// BlockingPool: a growable set of threads for calls that block (SQLite, files,
// libcurl, libsecret, poppler), awaited from coroutines without blocking a
// runtime worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "runtime/detail/invoke_catching.hpp"

namespace velto::runtime {

// The error text of a BlockingPool::run whose awaiting coroutine was cancelled
// (for example by with_deadline) before the job finished.
inline constexpr const char* kOperationCancelled = "operation cancelled";
// The error text of a job offered to a pool that is shutting down.
inline constexpr const char* kBlockingPoolClosed = "blocking pool is shut down";

namespace detail {
template <class R>
struct RunResult {
  using type = velto::Result<R>;
};
// A job that already answers with Result<U> keeps that type: its own error and
// the pool's cancellation error share the one channel.
template <class U>
struct RunResult<velto::Result<U>> {
  using type = velto::Result<U>;
};
}  // namespace detail

// What BlockingPool::run yields for a job of type F.
template <class F>
using RunResultT = typename detail::RunResult<std::invoke_result_t<F>>::type;

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

  // Starts with no threads. A thread is added when a job arrives and every
  // thread is busy, up to `max_threads`; beyond that jobs queue in arrival
  // order. A thread idle for `keep_alive` exits.
  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  // Stops taking jobs, runs every job already queued to its end and joins all
  // threads. Must not be called from one of the pool's own threads.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a pool thread. False (and the job dropped) once the pool
  // is shutting down. The job must not throw; `run` wraps jobs that might.
  bool submit(std::move_only_function<void()> job);

  // Runs `f` on a pool thread and resumes the awaiting coroutine on its own
  // executor with the outcome: Result<R> for a job returning R (Result<U> stays
  // Result<U>). An exception thrown by `f` becomes the error "blocking job
  // failed: {what}". When the awaiting coroutine is cancelled while the job
  // runs, the await completes at once with the error kOperationCancelled; the
  // job keeps running in the background and its result is dropped.
  template <class F>
  asio::awaitable<RunResultT<F>> run(F f);

  // True once the pool is shutting down: a job that could go on with work
  // nobody waits for stops early.
  bool stopping() const;

  // Threads alive now (busy or idle).
  std::size_t thread_count() const;
  // Jobs waiting for a thread.
  std::size_t queued_count() const;
  std::size_t max_threads() const { return max_threads_; }

  // Blocks until at most `count` threads are alive or `limit` passes; true when
  // the count was reached. Lets tests observe the keep-alive without sleeping.
  bool wait_until_thread_count_at_most(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void worker_main();
  void join_exited();

  template <class Out, class Handler, class F>
  void start(Handler handler, F f);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  mutable std::mutex lock_;
  std::condition_variable work_ready_;            // a job was queued or the pool stops
  mutable std::condition_variable thread_exited_;  // a thread left on keep-alive
  std::deque<std::move_only_function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;  // alive threads
  std::vector<std::thread> exited_;                           // finished, not yet joined
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

// ---------------------------------------------------------------------------

template <class Out, class Handler, class F>
void BlockingPool::start(Handler handler, F f) {
  // Shared between the job (pool thread), its completion (posted to the
  // awaiting coroutine's executor) and the cancellation handler (run where the
  // cancellation is emitted). Whoever takes `handler` first completes the
  // await; the others find it gone and do nothing.
  struct State {
    std::mutex lock;
    std::optional<Handler> handler;
    // Keeps the awaiting executor's context running while the job is pending.
    asio::any_io_executor work;
    asio::cancellation_slot slot;
  };
  // Handlers are move-constructible only, so optional::swap does not apply.
  auto take_handler = [](State& s, std::optional<Handler>& into) {
    if (!s.handler) return;
    into.emplace(std::move(*s.handler));
    s.handler.reset();
  };
  auto state = std::make_shared<State>();
  auto executor = asio::get_associated_executor(handler);
  state->slot = asio::get_associated_cancellation_slot(handler);
  state->work = asio::prefer(asio::any_io_executor(executor), asio::execution::outstanding_work.tracked);
  state->handler.emplace(std::move(handler));

  if (state->slot.is_connected()) {
    state->slot.assign([state, take_handler](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      std::optional<Handler> taken;
      asio::any_io_executor work;
      {
        std::lock_guard guard(state->lock);
        if (!state->handler) return;
        take_handler(*state, taken);
        work = std::move(state->work);
      }
      // Completing inline would resume the coroutine inside the emit; post
      // instead, as Asio's own operations do.
      asio::post(work, [taken = std::move(*taken)]() mutable {
        std::move(taken)(Out(velto::fail(kOperationCancelled)));
      });
    });
  }

  bool queued = submit([state, take_handler, f = std::move(f)]() mutable {
    Out out = detail::invoke_catching<Out>(f);
    // Posted under the state's lock, which the completion takes first: every
    // copy of the awaiting executor made here (the post's own included) is
    // gone before the completion can resume the awaiting coroutine, after
    // which that executor's context may be destroyed at any moment.
    std::lock_guard guard(state->lock);
    if (!state->handler) return;  // cancelled: the result is dropped
    asio::post(state->work, [state, take_handler, out = std::move(out)]() mutable {
      std::optional<Handler> taken;
      {
        std::lock_guard guard(state->lock);
        if (!state->handler) return;  // cancelled while the completion was queued
        take_handler(*state, taken);
        state->work = asio::any_io_executor();
      }
      if (state->slot.is_connected()) state->slot.clear();
      std::move (*taken)(std::move(out));
    });
  });
  if (!queued) {
    std::optional<Handler> taken;
    asio::any_io_executor work;
    {
      std::lock_guard guard(state->lock);
      take_handler(*state, taken);
      work = std::move(state->work);
    }
    if (state->slot.is_connected()) state->slot.clear();
    if (taken) {
      asio::post(work, [taken = std::move(*taken)]() mutable {
        std::move(taken)(Out(velto::fail(kBlockingPoolClosed)));
      });
    }
  }
}

template <class F>
asio::awaitable<RunResultT<F>> BlockingPool::run(F f) {
  using Out = RunResultT<F>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [this](auto handler, F job) { this->start<Out>(std::move(handler), std::move(job)); },
      asio::use_awaitable, std::move(f));
}

}  // namespace velto::runtime
