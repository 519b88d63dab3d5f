// The one place that connects every command family's handlers to the dispatcher.
#pragma once

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::commands {

// Registers every built handler, then the placeholders for account-bound
// commands still without one (commands/account_bound.hpp). A failure means a
// handler was registered under a wrong name or run mode: a start-up bug.
[[nodiscard]] Result<void> register_all_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

}  // namespace velto::commands
