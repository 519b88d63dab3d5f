// The start-up steps shared by the program and the headless driver: the first
// log line, the stored accounts restored into the account map, the shared
// state, and the application configuration built on its own thread.
#pragma once

#include <cstddef>

#include "app/bridge_state.hpp"
#include "config/app_config.hpp"

namespace velto::platform {
class AssetTable;
}

namespace velto::app {

// Stack of the thread that builds the application configuration.
inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
// Exit code of every fatal stop before the event loop runs.
inline constexpr int kFatalExitCode = 101;

// Opens the account store and registers every stored account, in row order,
// logging "Loaded {} saved accounts" and one "  Restoring: {} ({})" line per
// account (name, email) under "BRIDGE" when at least one record was read.
// A store that cannot be opened gives an empty map and logs nothing. Blocks:
// runs on the main thread before the event loop, or on the blocking pool.
AccountMap restore_accounts();

// The run's first steps, in order: the log line "velto-all Desktop starting"
// under "SYSTEM" (the first line of the run's log), the accounts restored,
// the event channel created and the shared state formed.
BridgeState start_shared_state();

// Builds the application configuration on a new thread with an 8 MiB stack
// and waits for it. When the thread cannot be created the process stops with
// "unable to create thread with 8MiB stack"; when building fails a line goes
// to the standard error stream; both end the process with exit code 101.
config::ApplicationConfig build_config_on_start_thread(const platform::AssetTable* assets);

}  // namespace velto::app
