// Drives a coroutine to its end on a caller-owned io_context, so tests decide
// exactly which thread runs what and never sleep.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace velto::runtime::testing {

template <class T>
T run_to_end(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  context.restart();
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_to_end(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  context.restart();
  context.run();
  if (error) std::rethrow_exception(error);
  (void)finished;
}

}  // namespace velto::runtime::testing

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace velto::runtime::testing {

// A gate a coroutine waits at until the test opens it: a timer that never
// expires on its own and completes when cancelled.
class Gate {
 public:
  explicit Gate(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> pass() {
    if (opened_) co_return;
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  void open() {
    opened_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool opened_ = false;
};

}  // namespace velto::runtime::testing

#include <condition_variable>
#include <mutex>

namespace velto::runtime::testing {

// A one-shot signal that blocking jobs wait on; opening it twice is harmless.
class OneShot {
 public:
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock guard(lock_);
    opened_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Opens a OneShot when the test leaves, also through a failed ASSERT, so that
// a pool joining its threads never waits on jobs that nobody releases.
// Declare it after the pool that runs those jobs.
class OpenOnExit {
 public:
  explicit OpenOnExit(OneShot& shot) : shot_(shot) {}
  ~OpenOnExit() { shot_.open(); }
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;

 private:
  OneShot& shot_;
};

}  // namespace velto::runtime::testing
