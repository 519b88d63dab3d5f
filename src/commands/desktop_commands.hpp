// The commands of the tray, the main window, the simulated-offline switch and
// the notification centre, registered against a lookup of the desktop
// services so that tests can hand in their own. The registrars in
// families.hpp use the process's installed desktop.
#pragma once

#include <functional>
#include <string_view>

#include "app/desktop_services.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::commands {

// Gives the desktop services, or null when the process has none.
using DesktopLookup = std::function<app::DesktopServices*()>;

// The error of a command that must reach a window when the process has no desktop.
inline constexpr std::string_view kNoDesktop = "no desktop in this process";

// tray_set_tooltip, tray_set_unread_count, window_hide, window_show_and_focus,
// window_pop, set_simulate_offline, get_simulate_offline
[[nodiscard]] Result<void> register_tray_commands(dispatch::Dispatcher& dispatcher, DesktopLookup lookup);
// notify_center_open, _hide, _user_close, _resize, _activate, _dismiss,
// _clear, _push, _ready
[[nodiscard]] Result<void> register_notify_center_commands(dispatch::Dispatcher& dispatcher, DesktopLookup lookup);

}  // namespace velto::commands
