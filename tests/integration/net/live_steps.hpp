// Shared by the TlsStream tests against the real test servers: a run helper
// and a per-step time bound, so a hung server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "runtime/deadline.hpp"
#include "support/run.hpp"

namespace velto::net::live {

using namespace std::chrono_literals;
constexpr auto kStep = 20s;  // a bound per network step that only a hung server reaches

template <class F>
auto run(F&& body) {
  return test::run_coroutine(std::forward<F>(body));
}

// Awaits a Result-returning step under kStep, folding the time-out into the error.
template <class T>
asio::awaitable<Result<T>> step(asio::awaitable<Result<T>> op) {
  auto r = co_await runtime::with_deadline(std::move(op), kStep);
  if (!r) co_return fail("timed out");
  co_return std::move(*r);
}

}  // namespace velto::net::live
