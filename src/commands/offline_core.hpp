// Registration of the offline store core's commands: root and current user,
// blobs, outbox and inventory.
#pragma once

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::offline {
class OfflineStore;
}

namespace velto::commands {

// The handlers work on the program's offline store.
[[nodiscard]] Result<void> register_offline_core_commands(dispatch::Dispatcher& dispatcher,
                                                          const app::BridgeState& state);
// The same over a given store (tests).
[[nodiscard]] Result<void> register_offline_core_commands(dispatch::Dispatcher& dispatcher,
                                                          offline::OfflineStore& store);

}  // namespace velto::commands
