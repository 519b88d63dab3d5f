// A time limit on how long a server stays silent during one exchange, rather
// than on how long the exchange takes: a large answer that keeps arriving is
// not cut, a server that stops answering is.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "imap/session.hpp"
#include "runtime/deadline.hpp"

namespace velto::mail {

namespace detail {

// Ends once `session` has received nothing for `limit`, counted from the later
// of its last read and the start of this watch; also ends when cancelled.
inline asio::awaitable<void> silence_watch(const imap::Session* session, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    const auto due = std::max(session->last_read_at(), since) + limit;
    if (std::chrono::steady_clock::now() >= due) co_return;
    timer.expires_at(due);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace detail

// Awaits `op`, an exchange on `session`; nothing when the server sent nothing
// for `limit` first (the exchange is then cancelled, which leaves the session
// broken). Both run on the caller's strand, the one that drives the session.
template <class T>
asio::awaitable<std::optional<T>> within_silence_limit(asio::awaitable<T> op, const imap::Session& session,
                                                       std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto wrapped = runtime::detail::wrap_optional(std::move(op));
  auto watch = detail::silence_watch(&session, limit);
  // Built in named locals and awaited by name (GCC 12 and temporaries in a
  // co_await expression).
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(wrapped), asio::experimental::deferred),
      asio::co_spawn(executor, std::move(watch), asio::experimental::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, op_value, watch_error] = co_await std::move(both);
  (void)watch_error;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(op_value);
  }
  co_return std::nullopt;
}

}  // namespace velto::mail
