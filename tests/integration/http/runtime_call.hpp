// Runs a coroutine on the process-wide runtime (where the HTTP clients and
// the dispatcher live) and waits, with a limit, for its value.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace velto::test {

template <class T>
std::optional<T> run_on_runtime(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(asio::make_strand(runtime::global_runtime().context()), std::move(task),
                 [promise](std::exception_ptr e, T value) {
                   if (e) promise->set_exception(e);
                   else promise->set_value(std::move(value));
                 });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace velto::test
