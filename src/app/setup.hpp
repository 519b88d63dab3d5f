// The windowed program: the shell built around the shared state, the setup
// step at the loop's first turn, the main window and the run-event handling.
#pragma once

#include <functional>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velto::platform {
class AssetTable;
}

namespace velto::app {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "velto";
inline constexpr int kMainWindowWidth = 1400;
inline constexpr int kMainWindowHeight = 900;
inline constexpr const char* kMainWindowPage = "index.html";

// What the program's entry supplies from modules that sit above this one.
struct DesktopParts {
  // Answers the page's requests (the command dispatcher). Required.
  platform::BridgeHandler bridge;
  // Sets the offline root; an error is reported on the standard error stream
  // and start-up goes on. Optional.
  std::function<Result<void>()> init_offline_root;
  // Removes the clipboard staging folder with its contents (at setup and on an
  // exit request); failures are not noticed. Optional.
  std::function<void()> clear_staged_blobs;
  // Lets a test build put its own handler in front of the commands, behind
  // the permission decision. Optional; the shipped program leaves it empty.
  std::function<platform::BridgeHandler(platform::Shell&, const BridgeState&, platform::BridgeHandler)> wrap_bridge;
};

// Everything after start_shared_state(): builds the configuration on its own
// thread, builds the shell (failure: "error while building velto-all: ..."
// and exit code 101), installs the bridge, the "attachment" scheme and the
// setup step, and runs the event loop. Returns the loop's exit code.
int run_desktop(const platform::AssetTable& assets, BridgeState state, DesktopParts parts);

// The setup step: offline root, the main window ("Window created"), a close
// request of the main window hides it, the tray icon "main-tray" (its failure
// ends the setup), the staging folder removed, the start-up pass over the
// stored accounts (account_start_task), and the forwarder of the event
// channel to the windows as "imap_event".
Result<void> setup(platform::Shell& shell, const BridgeState& state, const DesktopParts& parts);

}  // namespace velto::app
