// Registration of offline_bodies_reconcile_imap, which needs the account map
// besides the offline store: an account is shown removed only when it is
// neither configured nor has a cache file.
#pragma once

#include <filesystem>
#include <optional>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::offline {
class OfflineStore;
}

namespace velto::commands {

// Over the program's offline store, the state's account map and the IMAP
// cache folder as resolved at each run.
[[nodiscard]] Result<void> register_offline_reconcile_commands(dispatch::Dispatcher& dispatcher,
                                                               const app::BridgeState& state);
// The same over a given store, and a given cache folder when one is named (tests).
[[nodiscard]] Result<void> register_offline_reconcile_commands(dispatch::Dispatcher& dispatcher,
                                                               offline::OfflineStore& store,
                                                               app::SharedAccountMap accounts,
                                                               std::optional<std::filesystem::path> cache_dir);

}  // namespace velto::commands
