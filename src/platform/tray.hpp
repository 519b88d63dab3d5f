// The tray icon: a status notifier item of ours on the session bus, with its
// menu exported over the desktop menu protocol. Hosts that show such items
// find it through the status notifier watcher; when no watcher is running the
// item waits, and registers whenever one appears (again after a restart).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/desktop.hpp"

namespace velto::platform {

struct TrayMenuEntry {
  std::string id;    // handed to on_menu_event; empty for a separator
  std::string text;  // plain text, shown as is
  bool separator = false;
};

struct TrayOptions {
  std::string id;       // the application's name for the icon
  std::string item_id;  // how the icon names its application to the host
  std::string title;
  std::string tooltip;
  // width x height RGBA pixels, rows from the top.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  std::vector<TrayMenuEntry> menu;
  // Both run on the main thread.
  std::function<void(TrayIconEvent)> on_icon_event;
  std::function<void(std::string_view entry_id)> on_menu_event;
};

class TrayIcon {
 public:
  // Puts the item and its menu on the session bus. Main thread, with the
  // main loop about to run. Fails only when the session bus cannot be
  // reached.
  static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options);
  // Takes the item off the bus: hosts drop the icon.
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const;
  // The tooltip's title; hosts are told to fetch it again.
  Result<void> set_tooltip(std::string_view text);
  const std::string& tooltip() const;
  // The bus name the item owns ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The icon's pixels in the item's wire form: 32-bit ARGB in network byte
// order, one pixel after the other.
std::vector<std::uint8_t> argb32_from_rgba(const std::vector<std::uint8_t>& rgba);

}  // namespace velto::platform
