// Runs one coroutine on a strand of the global runtime and waits for its
// value, at most `limit`; an exception of the coroutine is rethrown here, and
// one that has not ended in time is reported by a std::runtime_error.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "runtime/runtime.hpp"

namespace velto::bench {

inline constexpr std::chrono::seconds kRunLimit{600};

// The promise is shared with the completion handler: a coroutine that ends
// after the wait gave up must not write into a promise that is gone.
template <class T>
std::future<T> spawn_on_runtime(asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime::global_runtime().make_strand(), std::move(task), [promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  return future;
}

// The value of `future`, waiting at most `limit`.
template <class T>
T get_within(std::future<T>& future, std::chrono::seconds limit = kRunLimit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("a task did not finish within " + std::to_string(limit.count()) + " s");
  }
  return future.get();
}

template <class T>
T run_on_runtime(asio::awaitable<T> task, std::chrono::seconds limit = kRunLimit) {
  auto future = spawn_on_runtime(std::move(task));
  return get_within(future, limit);
}

}  // namespace velto::bench
