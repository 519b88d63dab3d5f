// Runs one coroutine to completion on a fresh io_context, for tests.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace velto::test {

// `body` takes the executor and returns asio::awaitable<T>; the value is returned
// once io_context::run() has finished (every spawned task done). Exceptions from
// the coroutine are rethrown here.
template <class F>
auto run_coroutine(F&& body) {
  asio::io_context io;
  using T = typename decltype(body(asio::any_io_executor(io.get_executor())))::value_type;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, body(asio::any_io_executor(io.get_executor())), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace velto::test
