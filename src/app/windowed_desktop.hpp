// The windowed program's desktop: the shell behind the desktop interface,
// installed as the process's desktop, and the tray icon "main-tray" that the
// setup step builds and the exit removes.
#pragma once

#include <optional>

#include "base/error.hpp"
#include "config/app_config.hpp"
#include "platform/shell.hpp"
#include "platform/shell_desktop.hpp"

namespace velto::app {

// Wraps `shell` and installs it as the process's desktop, keeping the default
// window icon for the tray. Main thread, once, before the loop runs; the
// result lives until the process ends.
platform::ShellDesktop& install_windowed_desktop(platform::Shell& shell,
                                                 std::optional<config::WindowIcon> default_icon);
// The desktop installed above; null before.
platform::ShellDesktop* windowed_desktop();

// Builds the tray icon "main-tray": its five menu entries, the default window
// icon ("missing default window icon" when there is none), the tooltip
// "velto-all" and its two handlers, registered with the desktop. Fails when
// the session bus cannot be reached.
Result<void> build_tray(platform::ShellDesktop& desktop);

// The exit clean-up: takes the tray icon off the desktop.
void remove_tray(platform::ShellDesktop& desktop);

}  // namespace velto::app
