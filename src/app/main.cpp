// The program's entry: start-up on the main thread, then the shell's event
// loop, which returns only when the program quits.
//
// The GUI test build compiles this same file with VELTO_TEST_BRIDGE_HOOK
// defined and links a hook of its own; the shipped program has none.
#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "commands/register_all.hpp"
#include "dispatch/dispatcher.hpp"
#include "files/staging.hpp"
#include "http/client.hpp"
#include "net/tls_stream.hpp"
#include "platform/asset_table.hpp"
#include "platform/desktop_ui.hpp"
#include "platform/shell.hpp"
#ifdef VELTO_HAS_OFFLINE
#include "offline/store.hpp"
#endif
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"

// The embedded front-end, generated at build time from the front-end folder.
const velto::platform::AssetTable& velto_frontend_assets();

#ifdef VELTO_TEST_BRIDGE_HOOK
velto::platform::BridgeHandler velto_test_bridge_hook(velto::platform::Shell& shell,
                                                      const velto::app::BridgeState& state,
                                                      velto::platform::BridgeHandler next);
#endif

int main() {
  velto::runtime::settle_memory_release();
  velto::net::init_tls_library();
  velto::http::global_init();
  velto::app::BridgeState state = velto::app::start_shared_state();

  // Registered before the loop starts and never changed afterwards; it lives
  // until the process ends, as the tasks it spawns may outlive the loop.
  auto* dispatcher = new velto::dispatch::Dispatcher(velto::runtime::global_runtime());
  if (auto ok = velto::commands::register_all_commands(*dispatcher, state); !ok) {
    std::fprintf(stderr, "error while building velto-all: %s\n", ok.error().message.c_str());
    return velto::app::kFatalExitCode;
  }

  velto::app::DesktopParts parts;
  parts.bridge = [dispatcher](velto::platform::BridgeRequest request, velto::platform::BridgeReply reply) {
    dispatcher->invoke_text(request.command, std::move(request.args_json), std::move(reply));
  };
#ifdef VELTO_HAS_OFFLINE
  parts.init_offline_root = [] { return velto::offline::init_offline_root(); };
#endif
  // The clipboard staging folder is removed at setup and once the loop has ended.
  parts.clear_staged_blobs = &velto::files::clear_staged_blobs;
  // Dialogs and the clipboard work on the shell's main loop from here on.
  velto::platform::use_gtk_desktop_ui();
#ifdef VELTO_TEST_BRIDGE_HOOK
  parts.wrap_bridge = &velto_test_bridge_hook;
#endif
  return velto::app::run_desktop(velto_frontend_assets(), std::move(state), std::move(parts));
}
