// The in-memory desktop of the headless driver.
#include "platform/headless_shell.hpp"

#include <cmath>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace velto::platform {

// Imitates a desktop in memory. Window requests look up a label in a map and change or read the
// state found there, and events go straight to the line writer. Posted work runs inside the call,
// while delayed work waits in a map ordered by due time for a single timer thread. Window state
// and exit code are guarded by one mutex and the timers by another; callbacks and posted work run
// with neither held, so they may call back into the shell.
HeadlessShell::HeadlessShell(std::function<void(std::string)> write_line) : write_line_(std::move(write_line)) {}

HeadlessShell::~HeadlessShell() {
  {
    // Setting the flag under the lock keeps the timer thread from missing the wake-up between its
    // check of `stopping_` and its wait.
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  // There is no thread to join if no timer was ever armed. Otherwise the join waits for work that
  // is already running to finish.
  if (timer_thread_.joinable()) timer_thread_.join();
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // A copy, so the caller can read it after the lock is gone; later changes do not show in it.
  return it->second;
}

std::optional<int> HeadlessShell::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

Result<void> HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
  // The payload is pasted into the line as it stands, so text that is not JSON would spoil the
  // whole line.
  if (!nlohmann::json::accept(payload_json)) return fail("event {} not sent: its payload is not JSON", event);
  // Dumping the name as a JSON string adds the quotes and escapes; bytes that are not valid UTF-8
  // are replaced instead of making dump throw. Event ready with payload [1] gives
  // {"event":"ready","payload":[1]}.
  const std::string name =
      nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (write_line_) write_line_(fmt::format(R"({{"event":{},"payload":{}}})", name, payload_json));
  return {};
}

// `change` runs with `mutex_` held, and that mutex is not recursive, so it must not call other
// methods that lock it.
Result<void> HeadlessShell::with_window(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window `{}` not found", label);
  change(it->second);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<void> HeadlessShell::create_window(const WindowParams& params) {
  if (params.label.empty()) return fail("a window needs a label");
  // The finite check comes first because NaN would pass both "less than 1" tests.
  if (!std::isfinite(params.width) || !std::isfinite(params.height) || params.width < 1 || params.height < 1)
    return fail("invalid window size");
  // Kept aside so that it can run after the lock is released; a handler that calls back into the
  // shell would otherwise deadlock.
  std::function<void()> load_started = params.on_load_started;
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(params.label)) return fail("a window with label `{}` already exists", params.label);
    WindowState state;
    state.params = params;
    state.params.on_load_started = nullptr;
    state.visible = params.visible;
    // A window created hidden does not take the focus, even when `focused` is set.
    state.focused = params.visible && params.focused;
    state.always_on_top = params.always_on_top;
    state.width = params.width;
    state.height = params.height;
    // At most one window holds the focus, so a new focused window takes it from the others.
    if (state.focused) {
      for (auto& [label, other] : windows_) other.focused = false;
    }
    windows_.emplace(params.label, std::move(state));
  }
  // Its page starts loading at once.
  if (load_started) load_started();
  return {};
}

Result<void> HeadlessShell::show_window(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.visible = true; });
}

Result<void> HeadlessShell::hide_window(std::string_view label) {
  // Hiding gives up the focus, and showing the window again does not bring it back.
  return with_window(label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

Result<void> HeadlessShell::minimize_window(std::string_view label) {
  return with_window(label, [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}

Result<void> HeadlessShell::unminimize_window(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.minimized = false; });
}

Result<void> HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The label is looked up before any focus is cleared, so an unknown label leaves the current
  // focus alone.
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window `{}` not found", label);
  for (auto& [other_label, other] : windows_) other.focused = false;
  it->second.focused = true;
  it->second.attention = false;
  return {};
}

Result<bool> HeadlessShell::window_visible(std::string_view label) {
  bool visible = false;
  auto found = with_window(label, [&](WindowState& w) { visible = w.visible; });
  if (!found) return std::unexpected(found.error());
  return visible;
}

Result<bool> HeadlessShell::window_focused(std::string_view label) {
  bool focused = false;
  auto found = with_window(label, [&](WindowState& w) { focused = w.focused; });
  if (!found) return std::unexpected(found.error());
  return focused;
}

Result<void> HeadlessShell::request_attention(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.attention = true; });
}

Result<void> HeadlessShell::set_always_on_top(std::string_view label, bool on) {
  return with_window(label, [on](WindowState& w) { w.always_on_top = on; });
}

Result<void> HeadlessShell::set_position(std::string_view label, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return fail("invalid window position");
  return with_window(label, [x, y](WindowState& w) {
    w.x = x;
    w.y = y;
  });
}

Result<void> HeadlessShell::set_inner_size(std::string_view label, double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) return fail("invalid window size");
  return with_window(label, [width, height](WindowState& w) {
    w.width = width;
    w.height = height;
  });
}

Result<std::pair<std::uint32_t, std::uint32_t>> HeadlessShell::inner_size(std::string_view label) {
  std::pair<std::uint32_t, std::uint32_t> size;
  auto found = with_window(label, [&](WindowState& w) {
    // The scale is fixed at 1, so logical units equal pixels after rounding: 800.5 becomes 801.
    size = {static_cast<std::uint32_t>(std::lround(w.width)), static_cast<std::uint32_t>(std::lround(w.height))};
  });
  if (!found) return std::unexpected(found.error());
  return size;
}

Result<double> HeadlessShell::scale_factor(std::string_view label) {
  // The empty change serves only to make an unknown label fail.
  auto found = with_window(label, [](WindowState&) {});
  if (!found) return std::unexpected(found.error());
  return 1.0;
}

Result<std::optional<Monitor>> HeadlessShell::current_monitor(std::string_view label) {
  auto found = with_window(label, [](WindowState&) {});
  if (!found) return std::unexpected(found.error());
  // A success holding no monitor, which callers can tell apart from the failure for an unknown
  // label.
  return std::optional<Monitor>();
}

Result<std::optional<Monitor>> HeadlessShell::primary_monitor() { return std::optional<Monitor>(); }
Result<std::vector<Monitor>> HeadlessShell::available_monitors() { return std::vector<Monitor>(); }

bool HeadlessShell::has_tray(std::string_view) { return false; }

Result<void> HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view) {
  return fail("tray icon `{}` not found", id);
}

// `fn` has finished by the time this returns, on the caller's own thread.
void HeadlessShell::post(std::move_only_function<void()> fn) { fn(); }

void HeadlessShell::post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) {
  std::lock_guard lock(timer_mutex_);
  if (stopping_) return;
  // A multimap lets several timers share a due time; those run in the order they were added.
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  // Checked under the lock, so two first calls at once cannot start two threads.
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timer_main(); });
  // The thread may be asleep until a later timer: if it waits for one due in 500 ms and this one
  // is due in 100 ms, it must wake to see the new first entry.
  timer_cv_.notify_all();
}

void HeadlessShell::timer_main() {
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    // After either wait the loop starts over, so a spurious wake-up, an earlier timer or a stop is
    // noticed before anything runs.
    if (std::chrono::steady_clock::now() < first->first) {
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    // The work is moved out and its entry erased before unlocking, so it runs once. Running it
    // unlocked lets it arm further timers itself; while it runs, other due timers wait, as they
    // share this thread.
    std::move_only_function<void()> due = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    due();
    lock.lock();
  }
}

void HeadlessShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first request wins: 3 followed by 0 leaves 3.
  if (!exit_code_) exit_code_ = code;
}

}  // namespace velto::platform
