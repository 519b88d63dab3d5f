// The desktop's side of the tray for the GUI tests, over GIO on the session
// bus of DBUS_SESSION_BUS_ADDRESS (a private one per test): a status notifier
// watcher that records the items registering with it, and a host that reads
// an item's properties and menu and clicks them as a panel would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

class FakeStatusNotifierWatcher {
 public:
  // Owns the watcher's name on the session bus and serves it from a thread of
  // its own; null (with `error` set) when that fails.
  static std::unique_ptr<FakeStatusNotifierWatcher> start(std::string* error);
  // Gives the name up, as a watcher that exits does.
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  // The service names items registered with, in order.
  std::vector<std::string> items() const;
  // Waits until at least `count` registrations have arrived.
  bool wait_for_items(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit FakeStatusNotifierWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  std::string type;  // "standard" or "separator"
  bool enabled = true;
  bool visible = true;
};

struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // network byte order, as sent
};

class StatusNotifierHost {
 public:
  // The item registered as `service`: a bus name, optionally followed by an
  // object path.
  explicit StatusNotifierHost(std::string service);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Each read or call gives up after a few seconds and then reports nothing.
  std::optional<std::string> text_property(const char* name);
  std::optional<bool> bool_property(const char* name);
  std::optional<std::string> tooltip_title();
  std::optional<std::string> tooltip_body();
  std::vector<IconPixmap> icon();
  // The NewToolTip signals seen since the host was made.
  int tooltip_signals() const;
  bool activate(int x = 0, int y = 0);
  bool secondary_activate(int x = 0, int y = 0);
  std::vector<MenuEntry> menu();
  bool click(std::int32_t menu_id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Waits until `name` has an owner on the session bus (`owned`) or has none.
bool wait_for_bus_name(const std::string& name, bool owned, std::chrono::milliseconds limit);
// The names on the session bus that start with `prefix`.
std::vector<std::string> bus_names_with_prefix(const std::string& prefix);

}  // namespace velto::test
