// Shared glue for commands that work on one account: the account is looked up
// under the account map's read lock, which stays held until the operation has
// finished, so adding, updating or removing accounts waits for it.
#pragma once

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::commands {

// The error text of a read lock request whose task was cancelled while it waited.
inline constexpr const char* kAccountLockCancelled = "account map lock request cancelled";

// Runs `op(const app::AccountEntry&)`, a coroutine yielding dispatch::Reply,
// with the entry of `account_id` while holding the read lock; "account not
// found" when the id is not in the map. `state` is copied (shared handles), so
// the caller's copy may go away while this waits.
template <class Op>
asio::awaitable<dispatch::Reply> with_account(app::BridgeState state, std::string account_id, Op op) {
  auto map = co_await state.account_map->read();
  if (!map) co_return fail(kAccountLockCancelled);
  auto entry = app::require_account(*map, account_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return co_await op(**entry);
}

// Registers, for every account-bound command of the table (one that uses the
// shared state and reads `accountId`) that has no handler yet, a handler that
// reads its arguments (record arguments through their record readers), looks
// the account up and, when it exists, answers
// dispatch::not_available_text. So an unknown account is refused exactly as
// the finished command will refuse it. Call after every family has registered.
[[nodiscard]] Result<void> register_pending_account_commands(dispatch::Dispatcher& dispatcher,
                                                             const app::BridgeState& state);

}  // namespace velto::commands
