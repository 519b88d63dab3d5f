// The notification centre's window, queue and close pause.
#include "app/notify_center.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/tray.hpp"
#include "records/notify_item_json.hpp"

namespace velto::app {
namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns the text quoted and escaped, ready to be an event payload. Invalid UTF-8 becomes the
// replacement character, where the default handler would throw.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Position notify_window_position(const std::optional<platform::Monitor>& monitor, double height) {
  if (!monitor) {
    return {kFallbackScreenWidth - kNotifyWidth - kNotifyMargin,
            kFallbackScreenHeight - height - kNotifyMargin - kTaskbarAllowance};
  }
  // A scale the display cannot mean is read as 1 rather than dividing by it.
  const double s = std::isfinite(monitor->scale) && monitor->scale > 0 ? monitor->scale : 1.0;
  // Monitor values are divided by the scale to get logical units before the logical margins come
  // off. A 3840 x 2160 monitor at the origin with scale 2 and height 90 gives left 1920 - 380 - 16
  // = 1524 and top 1080 - 90 - 16 - 40 = 934.
  const double left = monitor->x / s + monitor->width / s - kNotifyWidth - kNotifyMargin;
  const double top = monitor->y / s + monitor->height / s - height - kNotifyMargin - kTaskbarAllowance;
  return {left, top};
}

double clamp_notify_height(double height) { return std::min(std::max(height, kNotifyMinHeight), kNotifyMaxHeight); }

NotifyCenter::NotifyCenter(platform::Desktop& desktop) : NotifyCenter(desktop, Options{}) {}

NotifyCenter::NotifyCenter(platform::Desktop& desktop, Options options)
    : desktop_(desktop), options_(std::move(options)) {
  // Filled in once here, so user_close and presentation_allowed can call the clock without testing
  // it.
  if (!options_.monotonic_ms) options_.monotonic_ms = &steady_ms;
}

void NotifyCenter::diagnostic(std::string_view line) const {
  if (options_.diagnostic) {
    options_.diagnostic(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<void> NotifyCenter::ensure_window() {
  if (desktop_.has_window(kNotifyWindowLabel)) return {};
  platform::WindowParams params;
  params.label = kNotifyWindowLabel;
  params.title = kNotifyWindowTitle;
  params.page = kNotifyWindowPage;
  params.width = kNotifyWidth;
  params.height = kNotifyHeight;
  params.resizable = false;
  params.decorations = false;
  params.always_on_top = true;
  params.skip_taskbar = true;
  params.visible = false;
  params.focused = false;
  params.transparent = true;
  params.init_script = kNotifyWindowScript;
  // Holds a bare this, so the centre must outlive the window. Each new load clears the ready flag,
  // and pushes queue until the page calls ready again.
  params.on_load_started = [this] { page_load_started(); };
  return desktop_.create_window(params);
}

void NotifyCenter::reposition(double height) {
  if (!desktop_.has_window(kNotifyWindowLabel)) return;
  std::optional<platform::Monitor> monitor;
  // Both layers are tested: a failed query and a successful one that found no monitor each move on
  // to the next choice.
  if (auto current = desktop_.current_monitor(kNotifyWindowLabel); current && *current) {
    monitor = **current;
  } else if (auto primary = desktop_.primary_monitor(); primary && *primary) {
    diagnostic(kLineFallbackPrimary);
    monitor = **primary;
  } else {
    auto all = desktop_.available_monitors();
    if (!all || all->empty()) {
      diagnostic(kLineNoMonitors);
    } else {
      diagnostic(kLineFallbackFirst);
      monitor = all->front();
    }
  }
  // With monitor still empty, the position is worked out for the fixed fallback screen.
  const Position at = notify_window_position(monitor, height);
  (void)desktop_.set_position(kNotifyWindowLabel, at.x, at.y);
}

void NotifyCenter::show_window() {
  if (!desktop_.has_window(kNotifyWindowLabel)) return;
  double height = kNotifyHeight;
  if (auto size = desktop_.inner_size(kNotifyWindowLabel)) {
    auto scale = desktop_.scale_factor(kNotifyWindowLabel);
    const double s = scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
    // The inner size is divided by the scale to get logical units: 180 at scale 2 gives 90.
    height = size->second / s;
  }
  // Placed before it is restored and shown, since hide_window_steps leaves the window minimized at
  // -10000, -10000.
  reposition(height);
  (void)desktop_.unminimize_window(kNotifyWindowLabel);
  (void)desktop_.show_window(kNotifyWindowLabel);
}

Result<void> NotifyCenter::open() {
  // An explicit open ends the close pause, so later pushes may show the window again. This holds
  // even when creating the window fails.
  user_closed_at_ = kNoClose;
  if (auto made = ensure_window(); !made) return made;
  show_window();
  return {};
}

// Hides, parks and minimizes the window but keeps it, so its page can go on receiving events;
// show_window reverses all three steps.
bool NotifyCenter::hide_window_steps() {
  if (!desktop_.has_window(kNotifyWindowLabel)) return false;
  (void)desktop_.hide_window(kNotifyWindowLabel);
  (void)desktop_.set_position(kNotifyWindowLabel, kOffscreen, kOffscreen);
  (void)desktop_.minimize_window(kNotifyWindowLabel);
  return true;
}

void NotifyCenter::hide() {
  if (hide_window_steps()) diagnostic(kLineHide);
}

void NotifyCenter::user_close() {
  // Stamped before the window is looked for, so the pause starts even when there is none to hide.
  user_closed_at_ = options_.monotonic_ms();
  if (hide_window_steps())
    diagnostic(fmt::format("[notify_center] user_close: hide + suppression armed for {}ms",
                           kUserCloseSuppression.count()));
}

Result<void> NotifyCenter::resize(double height) {
  if (!desktop_.has_window(kNotifyWindowLabel)) return {};
  // The clamped height serves both the size and the position, which keeps the bottom edge in
  // place. A request for 700 becomes 600, and on the fallback screen the top is then 1080 - 600 -
  // 56 = 424.
  const double h = clamp_notify_height(height);
  if (auto sized = desktop_.set_inner_size(kNotifyWindowLabel, kNotifyWidth, h); !sized) return sized;
  reposition(h);
  return {};
}

Result<void> NotifyCenter::activate(std::string_view route) {
  show_main_window(desktop_);
  return desktop_.emit("notify_navigate", json_string(route));
}

Result<void> NotifyCenter::dismiss(std::string_view id) {
  return desktop_.emit("notify_center_dismiss", json_string(id));
}

Result<void> NotifyCenter::clear() { return desktop_.emit("notify_center_clear", "null"); }

bool NotifyCenter::presentation_allowed() const {
  // Read once, so the test and the subtraction use the same stamp even if another thread changes
  // it. kNoClose is the smallest 64-bit value and must be handled before the subtraction, which
  // would overflow.
  const std::int64_t closed = user_closed_at_;
  if (closed == kNoClose) return true;
  // A close at 5000 ms blocks showing through 124999 ms and allows it from 125000 ms.
  return options_.monotonic_ms() - closed >= kUserCloseSuppression.count();
}

Result<void> NotifyCenter::push(records::NotifyItem item) {
  // Done before queue_mutex_ is taken, because the window's load callback locks that same mutex,
  // which is not recursive.
  if (auto made = ensure_window(); !made) return made;
  {
    // The flag is read under the queue's lock: a ready call sets it under the
    // same lock before it takes the queue, so an item queued here is always
    // taken by that call or a later one.
    std::lock_guard lock(queue_mutex_);
    if (!window_ready_) {
      // With 32 items waiting, the new one is dropped and the older ones stay; the caller still
      // gets success.
      if (pending_.size() >= kPendingCapacity) {
        diagnostic(fmt::format("[notify_center] pending queue full ({}); dropping push", kPendingCapacity));
      } else {
        pending_.push_back(std::move(item));
      }
      return {};
    }
  }
  // Reached only with the page ready, and outside the lock, so a slow emit does not hold up other
  // pushes.
  if (auto sent = desktop_.emit("notify_center_push", records::write_notify_item_json(item)); !sent) return sent;
  // The pause affects only showing: the page has already received the item.
  if (presentation_allowed()) show_window();
  return {};
}

void NotifyCenter::ready() {
  std::vector<records::NotifyItem> taken;
  {
    std::lock_guard lock(queue_mutex_);
    window_ready_ = true;
    // The swap empties the queue under the lock, so no later ready call can deliver these items
    // twice, and the emits below run unlocked.
    taken.swap(pending_);
  }
  for (const records::NotifyItem& item : taken)
    (void)desktop_.emit("notify_center_push", records::write_notify_item_json(item));
  // A ready call that found nothing queued leaves the window hidden.
  if (!taken.empty() && presentation_allowed()) show_window();
}

void NotifyCenter::page_load_started() {
  std::lock_guard lock(queue_mutex_);
  // Items already queued are kept for the next ready call.
  window_ready_ = false;
}

// An atomic read without the lock, so the answer may be out of date at once; push makes its own
// check under the lock.
bool NotifyCenter::window_ready() const { return window_ready_; }

std::size_t NotifyCenter::pending_count() const {
  std::lock_guard lock(queue_mutex_);
  return pending_.size();
}

}  // namespace velto::app
