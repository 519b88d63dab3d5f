// What the offline store's command families share: reply builders for a
// store result, and the registration of a table of plain handlers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "records/offline_json.hpp"

namespace velto::offline {
class OfflineStore;
}

namespace velto::commands::offline_common {

// Unwraps an argument or returns its error from the enclosing handler.
#define VELTO_OFFLINE_ARG(var, expr)                         \
  auto var##_arg = (expr);                                   \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

// A store result as a reply: its error, or `enc` applied to its value.
template <class T, class Encode>
dispatch::Reply encode(const Result<T>& r, Encode&& enc) {
  if (!r) return std::unexpected(r.error());
  return enc(*r);
}

inline dispatch::Reply null_reply(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return dispatch::reply_null();
}

inline dispatch::Reply bool_reply(const Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return dispatch::reply_bool(*r);
}

inline dispatch::Reply i64_reply(const Result<std::int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return records::encode_i64_reply(*r);
}

// A handler's work is short and blocking: it runs on the worker that runs
// the command.
using Handler = dispatch::Reply (*)(offline::OfflineStore&, dispatch::Args&);

struct Entry {
  const char* name;
  Handler handler;
};

// Registers every entry over `store`; stops at the first refusal.
inline Result<void> register_handlers(dispatch::Dispatcher& dispatcher, offline::OfflineStore& store,
                                      std::span<const Entry> entries) {
  for (const Entry& e : entries) {
    offline::OfflineStore* s = &store;
    Handler h = e.handler;
    auto ok = dispatcher.register_async(
        e.name, [s, h](dispatch::Args args) -> asio::awaitable<dispatch::Reply> { co_return h(*s, args); });
    if (!ok) return ok;
  }
  return {};
}

}  // namespace velto::commands::offline_common
