// Runs one coroutine to its end on a private io_context (on a strand, as the
// program's runtime does) and gives back its value.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace velto::imap::testing {

template <class F>
auto run_coro(F make) {
  using T = typename decltype(make())::value_type;
  asio::io_context context;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(context), make(), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace velto::imap::testing
