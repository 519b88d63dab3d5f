// Registration of the offline message store's commands: stored bodies and
// their search, eviction and statistics, attachments, backfill bookkeeping,
// module items and stored files.
#pragma once

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::offline {
class OfflineStore;
}

namespace velto::commands {

// The handlers work on the program's offline store.
[[nodiscard]] Result<void> register_offline_message_commands(dispatch::Dispatcher& dispatcher,
                                                             const app::BridgeState& state);
// The same over a given store (tests).
[[nodiscard]] Result<void> register_offline_message_commands(dispatch::Dispatcher& dispatcher,
                                                             offline::OfflineStore& store);

}  // namespace velto::commands
