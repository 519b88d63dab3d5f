// Tray handlers and the main window's commands over the desktop interface.
#include "app/tray.hpp"

#include <fmt/core.h>

#include "app/setup.hpp"

namespace velto::app {

std::string unread_tooltip(std::uint32_t count) {
  if (count == 0) return std::string(kTrayTooltip);
  return fmt::format("{} \xE2\x80\x94 {} unread", kTrayTooltip, count);
}

void show_main_window(platform::Desktop& desktop) {
  if (!desktop.has_window(kMainWindowLabel)) return;
  (void)desktop.show_window(kMainWindowLabel);
  (void)desktop.unminimize_window(kMainWindowLabel);
  (void)desktop.focus_window(kMainWindowLabel);
}

void on_tray_icon_event(platform::Desktop& desktop, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::activate) show_main_window(desktop);
}

void on_tray_menu_event(platform::Desktop& desktop, std::string_view id) {
  if (id == "tray_open") {
    show_main_window(desktop);
  } else if (id == "tray_compose" || id == "tray_settings") {
    show_main_window(desktop);
    (void)desktop.emit(id, "null");
  } else if (id == "tray_quit") {
    desktop.request_exit(0);
  }
}

Result<void> set_tray_tooltip(platform::Desktop& desktop, std::string_view text) {
  if (!desktop.has_tray(kTrayId)) return {};
  return desktop.set_tray_tooltip(kTrayId, text);
}

Result<void> hide_main_window(platform::Desktop& desktop) {
  if (!desktop.has_window(kMainWindowLabel)) return {};
  return desktop.hide_window(kMainWindowLabel);
}

void pop_main_window(platform::Desktop& desktop, std::string_view mode) {
  if (!desktop.has_window(kMainWindowLabel)) return;
  // A failed query counts as false; focus is asked only of a visible window.
  const auto visible = desktop.window_visible(kMainWindowLabel);
  if (visible && *visible) {
    const auto focused = desktop.window_focused(kMainWindowLabel);
    if (focused && *focused) return;
  }
  (void)desktop.show_window(kMainWindowLabel);
  (void)desktop.unminimize_window(kMainWindowLabel);
  if (mode == "attention") {
    (void)desktop.request_attention(kMainWindowLabel);
  } else if (mode == "focus") {
    (void)desktop.focus_window(kMainWindowLabel);
    (void)desktop.set_always_on_top(kMainWindowLabel, true);
    // Each call arms its own release: a second "focus" within the pin sets it
    // again, the first release ends it early, and the second comes in turn.
    desktop.post_after(kPinDuration, [&desktop] {
      if (desktop.has_window(kMainWindowLabel)) (void)desktop.set_always_on_top(kMainWindowLabel, false);
    });
  }
}

}  // namespace velto::app
