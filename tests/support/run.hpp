// Runs one coroutine to completion on a fresh io_context, for tests.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace velto::test {

namespace detail {

// Spawns `task` on `io` and runs it until every spawned task is done.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace detail

// The value of `task` once io_context::run() has finished (every spawned task
// done). Exceptions from the coroutine are rethrown here.
template <class T>
T run_coroutine(asio::awaitable<T> task) {
  asio::io_context io;
  return detail::run_on(io, std::move(task));
}

// The same for a `body` that takes the executor and returns asio::awaitable<T>.
template <class F>
auto run_coroutine(F&& body) {
  asio::io_context io;
  return detail::run_on(io, body(asio::any_io_executor(io.get_executor())));
}

}  // namespace velto::test
