// Runs one coroutine on a strand of the global runtime (where the pools and
// their keep-alive tasks live) and waits for its value, at most two minutes.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>

#include "runtime/runtime.hpp"

namespace velto::mail::testing {

template <class F>
auto run_on_runtime(F make) {
  using T = typename decltype(make())::value_type;
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(runtime::global_runtime().make_strand(), make(), [&promise](std::exception_ptr e, T value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  });
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish within two minutes");
  }
  return future.get();
}

}  // namespace velto::mail::testing
