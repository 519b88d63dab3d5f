// What the application asks of the desktop beyond its pages: events to the
// windows, window requests by label, monitor queries, the tray's tooltip and
// the main loop. The windowed shell, the headless driver's in-memory shell and
// the tests' fakes implement the same interfaces, so the application code
// never knows which one it talks to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velto::platform {

// The one road by which back-end events reach the pages: the windowed shell
// delivers them to the application page of every window, the headless driver
// prints them. Callable from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is one JSON text; anything else is refused, not sent.
  virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
};

// A monitor's whole rectangle in physical pixels and its scale factor
// (physical pixels per logical unit).
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// What the desktop reports of a click or scroll on the tray icon. `activate`
// is the primary click; the menu opens on the secondary click by itself.
enum class TrayIconEvent : std::uint8_t { activate, secondary_activate, scroll, context_menu };

// A window as the application asks for it. Sizes are logical units.
struct WindowParams {
  std::string label;
  std::string title;
  std::string page;  // path inside the front-end, a "#fragment" allowed
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;       // whether showing it for the first time takes the focus
  bool transparent = false;  // window and page backgrounds fully transparent
  // Runs in the top frame at the start of every load of the window's page.
  std::string init_script;
  // Called on the main thread whenever the window's page starts a new load.
  std::function<void()> on_load_started;
};

// Window requests by label, the tray's tooltip and the main loop. Window and
// tray requests are made on the main thread (tasks marshal them with post());
// emit() and post() may be called from any thread. A request on a label that
// has no window fails.
class Desktop : public EventSink {
 public:
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> create_window(const WindowParams& params) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> minimize_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<bool> window_visible(std::string_view label) = 0;
  virtual Result<bool> window_focused(std::string_view label) = 0;
  // Asks the desktop to draw the user's attention to the window, at the
  // strongest level it offers.
  virtual Result<void> request_attention(std::string_view label) = 0;
  virtual Result<void> set_always_on_top(std::string_view label, bool on) = 0;
  virtual Result<void> set_position(std::string_view label, double x, double y) = 0;  // logical
  virtual Result<void> set_inner_size(std::string_view label, double width, double height) = 0;  // logical
  // The inner size in physical pixels, as width and height.
  virtual Result<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  // The monitor the window is on; none when the desktop does not say.
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  virtual bool has_tray(std::string_view id) = 0;
  virtual Result<void> set_tray_tooltip(std::string_view id, std::string_view text) = 0;

  // Runs `fn` on the main thread at a later turn of its loop (where there is
  // no loop, at once). Work posted after the loop has ended is dropped.
  virtual void post(std::move_only_function<void()> fn) = 0;
  // Runs `fn` on the main thread once `delay` has passed; each call arms a
  // timer of its own.
  virtual void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) = 0;
  // Ends the event loop with `code`. Main thread.
  virtual void request_exit(int code) = 0;
};

}  // namespace velto::platform
