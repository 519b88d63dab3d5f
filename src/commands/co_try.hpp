// Unwrapping inside coroutine command handlers: a Result's value goes into a
// named local, or its error ends the handler as the reply.
#pragma once

#include <expected>
#include <utility>

// Declares `var` holding the value of `expr` (a Result or an argument read),
// or co_returns its error. `expr` may contain a co_await; it is evaluated
// once into a named local first.
#define VELTO_CO_TRY(var, expr)                                 \
  auto var##_try = (expr);                                      \
  if (!var##_try) co_return std::unexpected(var##_try.error()); \
  auto var = std::move(*var##_try)
