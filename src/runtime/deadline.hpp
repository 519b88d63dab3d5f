// with_deadline: races an awaitable against a steady timer and cancels the
// loser, so every network wait in the program has a time limit.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velto::runtime {

// The operation did not finish before its deadline and has been cancelled.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

inline asio::awaitable<std::optional<std::monostate>> wrap_optional(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::optional<std::monostate>(std::monostate{});
}

// Runs `op` (wrapped so that its value is default-constructible, as the
// parallel group needs) and a timer of `d` side by side on the calling coroutine's
// executor. The first to finish wins; the other is cancelled (terminal
// cancellation is emitted on its slot) and awaited until it has unwound, so
// everything the operation held (sockets' pending reads, guards, permits) is
// released before this returns. An exception from `op` is rethrown only when
// `op` won; a cancelled loser's operation_aborted is swallowed.
template <class U>
asio::awaitable<std::optional<U>> race(asio::awaitable<std::optional<U>> op, std::chrono::steady_clock::duration d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  // Built in named locals and awaited by name: GCC 12 can destroy temporaries
  // with non-trivial destructors inside a co_await expression twice.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, op_value, timer_error] = co_await std::move(both);
  (void)timer_error;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(op_value);
  }
  // The timer finished first: it expired, or the caller itself was cancelled
  // and the timer was aborted with it. Either way the operation is abandoned.
  co_return std::nullopt;
}

}  // namespace detail

// Awaits `op` for at most `d`. When the time runs out first, `op` is cancelled
// and the result is TimedOut; the timed-out path never throws. The operation
// must honour cancellation (Asio I/O and timers do, as do BlockingPool::run and
// the primitives of this module); one that ignores it is waited for.
//
// Run the calling coroutine on a strand (Runtime::spawn does) when the
// io_context has several threads: the timer's completion and the operation's
// completion are then serialised, as Asio's cancellation slots require.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_deadline(asio::awaitable<T> op,
                                                          std::chrono::steady_clock::duration d) {
  auto wrapped = detail::wrap_optional(std::move(op));
  auto raced = detail::race<T>(std::move(wrapped), d);
  auto outcome = co_await std::move(raced);
  if (!outcome.has_value()) co_return std::unexpected(TimedOut{});
  co_return std::move(*outcome);
}

inline asio::awaitable<std::expected<void, TimedOut>> with_deadline(asio::awaitable<void> op,
                                                                   std::chrono::steady_clock::duration d) {
  auto wrapped = detail::wrap_optional(std::move(op));
  auto raced = detail::race<std::monostate>(std::move(wrapped), d);
  auto outcome = co_await std::move(raced);
  if (!outcome.has_value()) co_return std::unexpected(TimedOut{});
  co_return std::expected<void, TimedOut>{};
}

}  // namespace velto::runtime
