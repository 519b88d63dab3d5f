// Runs one coroutine on a strand of the global runtime (where the pools and
// their keep-alive tasks live) and waits for its value, at most `limit`.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>

#include "runtime/runtime.hpp"

namespace velto::mail::testing {

// The promise is shared with the completion handler: a coroutine that ends
// after the wait gave up must not write into a promise that is gone.
template <class F>
auto run_on_runtime(F make, std::chrono::seconds limit = std::chrono::minutes(2)) {
  using T = typename decltype(make())::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime::global_runtime().make_strand(), make(), [promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish within " + std::to_string(limit.count()) + " s");
  }
  return future.get();
}

}  // namespace velto::mail::testing
