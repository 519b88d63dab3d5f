// A one-time signal from whoever finishes a piece of work (often a blocking-
// pool thread) to the coroutines waiting for it: set once, and every waiter,
// and every later one, goes on. Waiting suspends the coroutine; no thread
// waits.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/detail/waiter.hpp"

namespace velto::runtime {

class Signal {
 public:
  // Marks the signal set and resumes every waiter; later calls do nothing
  // more. Safe from any thread.
  void set();

  // Completes with true once the signal is set (at once when it already
  // is), with false when the waiting coroutine is cancelled first. `self`
  // is held while the caller waits; a signal inside another object can be
  // handed over with the aliasing shared_ptr constructor, which keeps that
  // object alive. A plain function returning the awaitable: hold it in a
  // named local and co_await that.
  static asio::awaitable<bool> wait(const std::shared_ptr<Signal>& self);

 private:
  std::mutex lock_;
  bool set_ = false;
  std::vector<std::shared_ptr<detail::Waiter<bool>>> waiters_;
};

}  // namespace velto::runtime
