// Runtime: the io_context that every asynchronous command runs on, its worker
// threads, and the blocking pool beside it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "runtime/blocking_pool.hpp"

namespace velto::runtime {

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  // `workers` threads run the io_context; 0 means one per core
  // (std::thread::hardware_concurrency()), and never fewer than 2.
  explicit Runtime(std::size_t workers = 0);
  // Same as stop(); the blocking pool is then drained and joined.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  // A new strand on the io_context. Coroutines that use with_deadline or the
  // cancellable waits of this module should run on one (spawn() does).
  asio::strand<Executor> make_strand() { return asio::make_strand(context_); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return worker_count_; }

  // Starts `task` on a strand of its own. An exception that escapes the task is
  // written to the standard error stream and goes no further.
  void spawn(asio::awaitable<void> task);

  // Stops the io_context and joins every worker thread. Handlers not yet run
  // are dropped (with the coroutine frames they hold). Idempotent; must not be
  // called from a worker thread of this runtime.
  void stop();

 private:
  void worker_main();

  // Declaration order is destruction order in reverse: the blocking pool is
  // joined before the io_context goes, so a job finishing late can still post
  // its (then discarded) completion.
  asio::io_context context_;
  std::optional<asio::executor_work_guard<Executor>> keep_running_;
  BlockingPool blocking_;
  std::size_t worker_count_ = 0;
  std::vector<std::thread> workers_;
};

// The process-wide runtime, created on first use and stopped when the process
// exits. Start-up and tests may also build Runtime objects of their own.
Runtime& global_runtime();

// Runs `f` on the global runtime's blocking pool (see BlockingPool::run).
template <class F>
asio::awaitable<RunResultT<F>> run_blocking(F f) {
  co_return co_await global_runtime().blocking().run(std::move(f));
}

}  // namespace velto::runtime
