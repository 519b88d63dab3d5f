// The tray's and the main window's commands, and the simulated-offline switch.
// All run on the main thread; the tray and window work is in app/tray.
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "app/bridge_state.hpp"
#include "app/tray.hpp"
#include "base/offline_switch.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/families.hpp"
#include "dispatch/reply.hpp"

namespace velto::commands {

// Puts seven synchronous commands on the dispatcher: five act on the tray or the main window, two
// share the process-wide simulated-offline switch. The desktop handlers call the lookup on each
// request rather than at registration, so a desktop that appears later is still found. Arguments
// are read before the lookup, so a bad one is refused even without a desktop. Registration stops
// at the first failure and returns it, and register_tray supplies the real lookup.
Result<void> register_tray_commands(dispatch::Dispatcher& dispatcher, DesktopLookup lookup) {
  // Without a desktop there is no tray icon and no main window: every request
  // finds nothing to change and replies null.
  auto ok = dispatcher.register_sync("tray_set_tooltip", [lookup](const dispatch::Args& args) -> dispatch::Reply {
    auto text = args.text("text");
    if (!text) return std::unexpected(text.error());
    app::DesktopServices* services = lookup();
    if (!services) return dispatch::reply_null();
    return dispatch::null_reply(app::set_tray_tooltip(services->desktop, *text));
  });
  if (!ok) return ok;
  ok = dispatcher.register_sync("tray_set_unread_count", [lookup](const dispatch::Args& args) -> dispatch::Reply {
    auto count = args.u32("count");
    if (!count) return std::unexpected(count.error());
    app::DesktopServices* services = lookup();
    if (!services) return dispatch::reply_null();
    // The count ends up in the same tooltip that tray_set_tooltip writes, so the later of the two
    // requests decides the text.
    return dispatch::null_reply(app::set_tray_tooltip(services->desktop, app::unread_tooltip(*count)));
  });
  if (!ok) return ok;
  ok = dispatcher.register_sync("window_hide", [lookup](const dispatch::Args&) -> dispatch::Reply {
    app::DesktopServices* services = lookup();
    if (!services) return dispatch::reply_null();
    return dispatch::null_reply(app::hide_main_window(services->desktop));
  });
  if (!ok) return ok;
  ok = dispatcher.register_sync("window_show_and_focus", [lookup](const dispatch::Args&) -> dispatch::Reply {
    // The call yields no result to report, so the reply is null whether or not a window was there.
    if (app::DesktopServices* services = lookup()) app::show_main_window(services->desktop);
    return dispatch::reply_null();
  });
  if (!ok) return ok;
  ok = dispatcher.register_sync("window_pop", [lookup](const dispatch::Args& args) -> dispatch::Reply {
    auto mode = args.text("mode");
    if (!mode) return std::unexpected(mode.error());
    if (app::DesktopServices* services = lookup()) app::pop_main_window(services->desktop, *mode);
    return dispatch::reply_null();
  });
  if (!ok) return ok;
  ok = dispatcher.register_sync("set_simulate_offline", [](const dispatch::Args& args) -> dispatch::Reply {
    auto enabled = args.boolean("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    set_simulated_offline(*enabled);
    // The switch is already set here, and a failed write to stderr does not change the reply.
    std::fputs(fmt::format("[velto-offline TEST] set_simulate_offline({})\n", *enabled).c_str(), stderr);
    std::fflush(stderr);
    return dispatch::reply_bool(*enabled);
  });
  if (!ok) return ok;
  return dispatcher.register_sync("get_simulate_offline", [](const dispatch::Args&) -> dispatch::Reply {
    return dispatch::reply_bool(simulated_offline());
  });
}

// The family signature requires the state, but these commands reach the desktop through the lookup
// alone.
Result<void> register_tray(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  return register_tray_commands(dispatcher, &app::desktop_services);
}

}  // namespace velto::commands
