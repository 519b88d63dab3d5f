// Registration of the attachment text commands: extract_attachment_text and
// the batch, progress, search and reset commands over the offline store.
#pragma once

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::offline {
class OfflineStore;
}

namespace velto::commands {

// The handlers work on the program's offline store.
[[nodiscard]] Result<void> register_offline_attachment_text_commands(dispatch::Dispatcher& dispatcher,
                                                                     const app::BridgeState& state);
// The same over a given store (tests).
[[nodiscard]] Result<void> register_offline_attachment_text_commands(dispatch::Dispatcher& dispatcher,
                                                                     offline::OfflineStore& store);

}  // namespace velto::commands
