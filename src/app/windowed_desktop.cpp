// The windowed program's desktop and its tray icon.
#include "app/windowed_desktop.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app/desktop_services.hpp"
#include "app/tray.hpp"
#include "platform/tray.hpp"

namespace velto::app {
namespace {
// Keeps the process's one desktop object and builds the tray icon on it. The first install creates
// the desktop and stores the icon beside it; build_tray later reads that stored icon, so the
// install has to come first. Both variables are plain globals without a lock.
platform::ShellDesktop* g_windowed = nullptr;
std::optional<config::WindowIcon> g_icon;
}  // namespace

platform::ShellDesktop& install_windowed_desktop(platform::Shell& shell,
                                                 std::optional<config::WindowIcon> default_icon) {
  // Later calls return the existing desktop and ignore their icon, so a nullopt passed then does
  // not erase the first one.
  if (!g_windowed) {
    g_windowed = new platform::ShellDesktop(shell);
    g_icon = std::move(default_icon);
    install_desktop(*g_windowed);
  }
  return *g_windowed;
}

platform::ShellDesktop* windowed_desktop() { return g_windowed; }

Result<void> build_tray(platform::ShellDesktop& desktop) {
  platform::TrayOptions options;
  for (const TrayMenuItem& item : kTrayMenu) {
    platform::TrayMenuEntry entry;
    entry.id = item.id;
    entry.text = item.text;
    // An empty id marks the separator, as in the fourth entry of kTrayMenu.
    entry.separator = item.id.empty();
    options.menu.push_back(std::move(entry));
  }
  if (!g_icon) return fail("missing default window icon");
  options.icon_rgba.assign(g_icon->rgba.begin(), g_icon->rgba.end());
  options.icon_width = g_icon->width;
  options.icon_height = g_icon->height;
  options.id = kTrayId;
  options.item_id = config::kProductName;
  options.title = config::kDisplayName;
  options.tooltip = kTrayTooltip;
  // Both handlers hold desktop by reference, so it must outlive the tray icon.
  options.on_icon_event = [&desktop](platform::TrayIconEvent event) { on_tray_icon_event(desktop, event); };
  options.on_menu_event = [&desktop](std::string_view id) { on_tray_menu_event(desktop, id); };
  auto tray = platform::TrayIcon::create(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  // The desktop takes over the icon, and remove_tray later drops it from there.
  desktop.add_tray(std::move(*tray));
  return {};
}

void remove_tray(platform::ShellDesktop& desktop) { desktop.remove_trays(); }

}  // namespace velto::app
