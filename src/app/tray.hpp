// The application's presence outside its pages: the tray icon's tooltip,
// menu and handlers, bringing the main window back and forward, and the
// brief pin that puts it above every other window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/desktop.hpp"

namespace velto::app {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "velto-all";

struct TrayMenuItem {
  std::string_view id;  // empty for the separator
  std::string_view text;
};
// The tray menu, in order.
inline constexpr TrayMenuItem kTrayMenu[] = {
    {"tray_open", "Open velto-all"},
    {"tray_compose", "Compose new mail"},
    {"tray_settings", "Settings"},
    {"", ""},
    {"tray_quit", "Quit"},
};

// How long window_pop's "focus" keeps the main window above all others.
inline constexpr std::chrono::milliseconds kPinDuration{600};

// "velto-all", or "velto-all — N unread" for a count of 1 or more.
std::string unread_tooltip(std::uint32_t count);

// Shows, restores and focuses the main window, in this order, ignoring
// failures; nothing when it does not exist.
void show_main_window(platform::Desktop& desktop);

// The primary click shows the main window; other icon events are ignored.
void on_tray_icon_event(platform::Desktop& desktop, platform::TrayIconEvent event);
// The menu's entries by id; unknown ids do nothing.
void on_tray_menu_event(platform::Desktop& desktop, std::string_view id);

// Sets the tooltip of the tray icon; nothing when there is no tray icon.
Result<void> set_tray_tooltip(platform::Desktop& desktop, std::string_view text);
// Hides the main window; nothing when it does not exist.
Result<void> hide_main_window(platform::Desktop& desktop);
// Brings the main window back unless it is visible and focused: shown and
// restored, then by `mode` "attention" an attention request, or "focus" the
// focus and the pin for kPinDuration; other modes only show and restore.
void pop_main_window(platform::Desktop& desktop, std::string_view mode);

}  // namespace velto::app
