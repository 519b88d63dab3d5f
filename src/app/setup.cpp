// The windowed program around the shared state: shell, setup step, run events.
#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "app/attachment_scheme.hpp"
#include "app/background_tasks.hpp"
#include "app/request_gate.hpp"
#include "app/startup.hpp"
#include "app/windowed_desktop.hpp"
#include "config/app_config.hpp"
#include "platform/asset_table.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace velto::app {
namespace {

// Every text of the event channel goes to the windows unchanged, as the JSON
// string payload of "imap_event". Lag notices are skipped; the task ends when
// the channel ends. The sink outlives it: it lives until the process ends.
asio::awaitable<void> imap_event_forwarder(platform::EventSink* sink, runtime::BroadcastReceiver receiver) {
  for (;;) {
    runtime::RecvResult next = co_await receiver.recv();
    if (auto* text = std::get_if<std::string>(&next)) {
      std::string payload =
          nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      (void)sink->emit("imap_event", payload);
    } else if (std::holds_alternative<runtime::Lagged>(next)) {
      continue;  // go on with the oldest message still kept
    } else {
      break;
    }
  }
}

}  // namespace

Result<void> setup(platform::Shell& shell, const BridgeState& state, const DesktopParts& parts) {
  if (parts.init_offline_root) {
    if (auto root = parts.init_offline_root(); !root) {
      std::fprintf(stderr, "[setup] offline_init failed: %s\n", root.error().message.c_str());
      std::fflush(stderr);
    }
  }
  platform::WindowParams main_window;
  main_window.label = kMainWindowLabel;
  main_window.title = kMainWindowTitle;
  main_window.page = kMainWindowPage;
  main_window.width = kMainWindowWidth;
  main_window.height = kMainWindowHeight;
  if (auto made = shell.create_window(main_window); !made) return made;
  write_app_log("SYSTEM", "Window created");
  // The main window is never closed while the program runs: a close request
  // hides it, and showing it again brings back the same page and state.
  auto handler = shell.set_close_handler(kMainWindowLabel, [](platform::Shell& s) {
    (void)s.hide_window(kMainWindowLabel);
    return true;
  });
  if (!handler) return handler;
  // run_desktop installed the desktop with the application's icon; without
  // it there is no icon, and the tray step stops the program.
  platform::ShellDesktop& desktop = install_windowed_desktop(shell, std::nullopt);
  if (auto tray = build_tray(desktop); !tray) return tray;
  if (parts.clear_staged_blobs) parts.clear_staged_blobs();
  start_account_start_task(mail::AccountTasks::global(), state);
  runtime::global_runtime().spawn(imap_event_forwarder(&desktop, state.event_sender.subscribe()));
  return {};
}

int run_desktop(const platform::AssetTable& assets, BridgeState state, DesktopParts parts) {
  auto shared_config = std::make_shared<const config::ApplicationConfig>(build_config_on_start_thread(&assets));
  const config::ApplicationConfig& app_config = *shared_config;

  platform::ShellOptions options;
  options.program_name = app_config.product_name;
  options.assets = app_config.assets;
  if (app_config.default_window_icon) {
    options.icon_rgba = app_config.default_window_icon->rgba;
    options.icon_width = app_config.default_window_icon->width;
    options.icon_height = app_config.default_window_icon->height;
  }
  auto built = platform::Shell::create(options);
  if (!built) {
    std::fprintf(stderr, "error while building velto-all: %s\n", built.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  // The shell lives until the process ends: tasks may still post work that
  // refers to it after the loop has stopped.
  platform::Shell* shell = built->release();
  // The desktop behind the commands' window and tray requests, with the icon
  // the tray will show.
  install_windowed_desktop(*shell, app_config.default_window_icon);

  // Every request passes the permission decision first; what it lets through
  // goes to a built-in plug-in or to the commands.
  platform::BridgeHandler commands = std::move(parts.bridge);
  if (parts.wrap_bridge) commands = parts.wrap_bridge(*shell, state, std::move(commands));
  install_request_gate(*shell, shared_config, std::move(commands));
  // Before the first window: the setup step creates it.
  if (auto scheme = register_attachment_scheme(*shell, state); !scheme) {
    std::fprintf(stderr, "error while building velto-all: %s\n", scheme.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  // `parts` and `state` live in this frame for the whole loop.
  shell->set_setup([&state, &parts](platform::Shell& s) { return setup(s, state, parts); });
  return shell->run([&parts](platform::Shell&, platform::RunEvent event) {
    if (event == platform::RunEvent::exit) {
      // Once the loop has stopped delivering commands.
      if (parts.clear_staged_blobs) parts.clear_staged_blobs();
      if (platform::ShellDesktop* desktop = windowed_desktop()) remove_tray(*desktop);
    }
  });
}

}  // namespace velto::app
