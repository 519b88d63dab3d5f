// The notification centre: a small frameless window of the front-end in the
// bottom-right corner of the screen, its queue of items waiting for the
// window's page to report ready, and the pause after the user closed it.
//
// Window work is done on the main thread (task commands marshal it there);
// the queue, the ready flag and the close stamp are safe to use from any
// thread, so concurrent pushes and ready calls never lose an item.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/desktop.hpp"
#include "records/notify_item.hpp"

namespace velto::app {

inline constexpr std::string_view kNotifyWindowLabel = "notify_center";
inline constexpr std::string_view kNotifyWindowPage = "index.html#/notify-center";
inline constexpr std::string_view kNotifyWindowTitle = "velto-all notifications";
inline constexpr std::string_view kNotifyWindowScript = "window.__veltoWindowKind = 'notify_center';";

// Geometry in logical units.
inline constexpr double kNotifyWidth = 380;
inline constexpr double kNotifyHeight = 90;  // at creation, and when the height cannot be read
inline constexpr double kNotifyMinHeight = 60;
inline constexpr double kNotifyMaxHeight = 600;
inline constexpr double kNotifyMargin = 16;  // right and bottom
inline constexpr double kTaskbarAllowance = 40;  // kept free below the window for a task bar
inline constexpr double kFallbackScreenWidth = 1920;
inline constexpr double kFallbackScreenHeight = 1080;
inline constexpr double kOffscreen = -10000;

// Items wait for the page's ready call in a queue of this many at most.
inline constexpr std::size_t kPendingCapacity = 32;
// After the user closes the centre, pushes deliver without showing it for this long.
inline constexpr std::chrono::milliseconds kUserCloseSuppression{120000};

// Diagnostic lines of the centre (standard error stream).
inline constexpr std::string_view kLineFallbackPrimary =
    "[notify_center] reposition fallback: current_monitor None \xE2\x86\x92 primary_monitor";
inline constexpr std::string_view kLineFallbackFirst =
    "[notify_center] reposition fallback: primary_monitor None \xE2\x86\x92 first available";
inline constexpr std::string_view kLineNoMonitors =
    "[notify_center] reposition: no monitors \xE2\x80\x94 hard fallback to 1920x1080 bottom-right";
inline constexpr std::string_view kLineHide = "[notify_center] hide invoked (hide + offscreen + minimize)";

struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Where the window of logical height `height` stands on `monitor`: its right
// edge 16 units inside the monitor's, its bottom edge 56 units above it. No
// monitor means a 1920 x 1080 screen at the origin.
Position notify_window_position(const std::optional<platform::Monitor>& monitor, double height);

// The height a resize asks for, kept within 60 to 600.
double clamp_notify_height(double height);

class NotifyCenter {
 public:
  struct Options {
    // Monotonic milliseconds: the close pause is unaffected by changes of the wall clock.
    std::function<std::int64_t()> monotonic_ms;
    // Receives each diagnostic line without its line feed; standard error when empty.
    std::function<void(std::string_view)> diagnostic;
  };

  explicit NotifyCenter(platform::Desktop& desktop);
  NotifyCenter(platform::Desktop& desktop, Options options);
  NotifyCenter(const NotifyCenter&) = delete;
  NotifyCenter& operator=(const NotifyCenter&) = delete;

  // Window operations; main thread.
  // Builds the hidden, unplaced window when there is none.
  Result<void> ensure_window();
  // Places the window at its current height, restores and shows it, without
  // taking the focus. Nothing when there is no window.
  void show_window();
  // Moves the window to the corner of its monitor for `height`.
  void reposition(double height);

  // The commands.
  Result<void> open();
  void hide();
  void user_close();
  Result<void> resize(double height);
  Result<void> activate(std::string_view route);
  Result<void> dismiss(std::string_view id);
  Result<void> clear();
  // Delivers the item to the page, or queues it until the page is ready.
  Result<void> push(records::NotifyItem item);
  // The page is ready: delivers every queued item, oldest first.
  void ready();

  // The window's page started a new load: items queue again until it calls ready.
  void page_load_started();

  bool window_ready() const;
  std::size_t pending_count() const;
  // True when a push may show the window now.
  bool presentation_allowed() const;

 private:
  static constexpr std::int64_t kNoClose = std::numeric_limits<std::int64_t>::min();

  void diagnostic(std::string_view line) const;
  // The window's hide steps, when it exists; false when it does not.
  bool hide_window_steps();

  platform::Desktop& desktop_;
  Options options_;
  // Guards pending_ and window_ready_'s changes, so that a push either sees
  // the page ready or queues before a ready call takes the queue.
  mutable std::mutex queue_mutex_;
  std::vector<records::NotifyItem> pending_;
  std::atomic<bool> window_ready_{false};
  std::atomic<std::int64_t> user_closed_at_{kNoClose};
};

}  // namespace velto::app
