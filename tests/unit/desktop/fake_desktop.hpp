// A desktop of the tests' own: windows and a tray held in memory, every
// request written to a log ("show main", "position notify_center 1524 934"),
// chosen requests made to fail, monitors as the test sets them, and timers
// that run only when the test fires them. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/desktop.hpp"

namespace velto::test {

// Every member that touches the state takes mutex_, which is not recursive, so callbacks are run
// after the lock is released. Windows and trays must be put there by the test or by create_window;
// requests on a missing label return an error.
class FakeDesktop final : public platform::Desktop {
 public:
  struct Window {
    platform::WindowParams params;
    bool visible = false;
    bool focused = false;
    // The size is kept in logical units; inner_size multiplies it by scale_ when asked.
    double width = 0;  // logical
    double height = 0;
  };
  struct Timer {
    std::chrono::milliseconds delay;
    std::move_only_function<void()> fn;
  };

  // ---- set-up by the test ----
  void add_window(std::string label, bool visible, bool focused) {
    std::lock_guard lock(mutex_);
    Window w;
    w.params.label = label;
    w.visible = visible;
    w.focused = focused;
    w.width = 800;
    w.height = 600;
    // The label was copied into the params above, so it can now be moved into the key. An existing
    // window with that label is replaced.
    windows_[std::move(label)] = std::move(w);
  }
  void remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // The lookup works on the string_view directly because the map compares with std::less<>. A
    // missing label is ignored.
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  void add_tray(std::string id) {
    std::lock_guard lock(mutex_);
    trays_[std::move(id)] = "";
  }
  // Requests named as in the log ("show", "hide", "emit", "create", "size",
  // "monitor", "primary", "monitors", "inner_size", "scale", "visible",
  // "focused", "tooltip") fail from now on.
  void fail(std::string op) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(op));
  }
  // The three answers are independent: a test may give a list of monitors and still leave the
  // current and the primary one empty.
  void set_monitors(std::optional<platform::Monitor> current, std::optional<platform::Monitor> primary,
                    std::vector<platform::Monitor> all) {
    std::lock_guard lock(mutex_);
    current_ = current;
    primary_ = primary;
    all_ = std::move(all);
  }
  void set_scale(double scale) {
    std::lock_guard lock(mutex_);
    scale_ = scale;
  }
  // Simulates the page of `label` starting a new load (a reload).
  void reload(std::string_view label) {
    // The callback is copied out under the lock and called after it. It may call back into this
    // desktop, which would block on mutex_ if the lock were still held.
    std::function<void()> started;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it != windows_.end()) started = it->second.params.on_load_started;
    }
    if (started) started();
  }

  // ---- what happened ----
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> take_log() {
    std::lock_guard lock(mutex_);
    // Returns the entries so far and leaves the log empty, so a test can drop the requests of its
    // set-up and compare what follows exactly.
    return std::exchange(log_, {});
  }
  // Emitted events as "name payload".
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<Window> window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // The caller gets a copy: changes made later show up only in a new call.
    return it->second;
  }
  std::optional<std::string> tooltip(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t timer_count() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }
  // Runs the oldest armed timer; false when none is armed.
  bool fire_timer() {
    Timer t;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty()) return false;
      // The timer is taken off the list before it runs, and runs without the lock, so its function
      // can arm another timer. The order is that of arming: with 500 ms armed first and 10 ms
      // second, the 500 ms one runs first.
      t = std::move(timers_.front());
      timers_.erase(timers_.begin());
    }
    t.fn();
    return true;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  // ---- the interface ----
  Result<void> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    // A refused emission leaves no trace in either list, unlike the window requests in op, which
    // are logged before they fail.
    if (failing_.contains("emit")) return velto::fail("emit failed");
    events_.push_back(fmt::format("{} {}", event, payload_json));
    // The log gets the name alone, so tests on the order of requests need not repeat the payload,
    // which is kept in events_.
    log_.push_back(fmt::format("emit {}", event));
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  Result<void> create_window(const platform::WindowParams& params) override {
    std::function<void()> started;
    {
      std::lock_guard lock(mutex_);
      // The attempt is logged even when it is then made to fail.
      log_.push_back(fmt::format("create {}", params.label));
      if (failing_.contains("create")) return velto::fail("cannot create the window");
      Window w;
      w.params = params;
      w.visible = params.visible;
      w.width = params.width;
      w.height = params.height;
      // A second creation under the same label overwrites the first window, and the log then holds
      // two "create" entries.
      windows_[params.label] = w;
      started = params.on_load_started;
    }
    // A new window's page starts loading at once, so the callback runs before create_window
    // returns, outside the lock for the same reason as in reload.
    if (started) started();
    return {};
  }
  Result<void> show_window(std::string_view label) override {
    return op("show", label, [](Window& w) { w.visible = true; });
  }
  Result<void> hide_window(std::string_view label) override {
    return op("hide", label, [](Window& w) { w.visible = false; });
  }
  Result<void> minimize_window(std::string_view label) override { return op("minimize", label, nullptr); }
  Result<void> unminimize_window(std::string_view label) override { return op("unminimize", label, nullptr); }
  Result<void> focus_window(std::string_view label) override {
    // The focused flag of other windows is left as it is.
    return op("focus", label, [](Window& w) { w.focused = true; });
  }
  Result<bool> window_visible(std::string_view label) override {
    bool v = false;
    // The change function is used here to read: it copies the flag out while op holds the lock.
    auto r = op("visible", label, [&v](Window& w) { v = w.visible; });
    if (!r) return std::unexpected(r.error());
    return v;
  }
  Result<bool> window_focused(std::string_view label) override {
    bool f = false;
    auto r = op("focused", label, [&f](Window& w) { f = w.focused; });
    if (!r) return std::unexpected(r.error());
    return f;
  }
  Result<void> request_attention(std::string_view label) override { return op("attention", label, nullptr); }
  Result<void> set_always_on_top(std::string_view label, bool on) override {
    return op("on_top", label, nullptr, on ? "true" : "false");
  }
  Result<void> set_position(std::string_view label, double x, double y) override {
    // Whole numbers come out without a fraction, as in "position notify_center 1524 934".
    return op("position", label, nullptr, fmt::format("{} {}", x, y));
  }
  Result<void> set_inner_size(std::string_view label, double width, double height) override {
    return op("size", label,
              [=](Window& w) {
                w.width = width;
                w.height = height;
              },
              fmt::format("{} {}", width, height));
  }
  Result<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || failing_.contains("inner_size")) return velto::fail("no size");
    // Physical pixels, with any fraction cut off: a window of 380 x 250 at scale 2 gives 760 x
    // 500.
    return std::pair{static_cast<std::uint32_t>(it->second.width * scale_),
                     static_cast<std::uint32_t>(it->second.height * scale_)};
  }
  Result<double> scale_factor(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label) || failing_.contains("scale")) return velto::fail("no scale");
    return scale_;
  }
  // The label is ignored: the same monitor is reported for every window, even a missing one.
  Result<std::optional<platform::Monitor>> current_monitor(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (failing_.contains("monitor")) return velto::fail("no monitor");
    return current_;
  }
  Result<std::optional<platform::Monitor>> primary_monitor() override {
    std::lock_guard lock(mutex_);
    if (failing_.contains("primary")) return velto::fail("no primary");
    return primary_;
  }
  Result<std::vector<platform::Monitor>> available_monitors() override {
    std::lock_guard lock(mutex_);
    if (failing_.contains("monitors")) return velto::fail("no monitors");
    return all_;
  }
  bool has_tray(std::string_view id) override {
    std::lock_guard lock(mutex_);
    return trays_.contains(id);
  }
  Result<void> set_tray_tooltip(std::string_view id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    // A missing tray is reported ahead of a forced failure. Tooltip changes are not logged; tests
    // read them back with tooltip().
    if (it == trays_.end()) return velto::fail("no tray");
    if (failing_.contains("tooltip")) return velto::fail("tooltip refused");
    it->second = text;
    return {};
  }
  // Runs the function at once on the calling thread, so its effects are in place when post
  // returns.
  void post(std::move_only_function<void()> fn) override { fn(); }
  void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override {
    std::lock_guard lock(mutex_);
    // The delay is logged and stored but no clock runs; the function waits for fire_timer.
    log_.push_back(fmt::format("timer {}", delay.count()));
    timers_.push_back(Timer{delay, std::move(fn)});
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("exit {}", code));
    // The code is recorded and the process goes on; a later request overwrites it.
    exit_code_ = code;
  }

 private:
  // Logs "<name> <label>[ <detail>]" and applies `change` to the window, or
  // fails when the window is missing or the request `name` is made to fail.
  Result<void> op(std::string_view name, std::string_view label, const std::function<void(Window&)>& change,
                  std::string_view detail = {}) {
    std::lock_guard lock(mutex_);
    const bool query = name == "visible" || name == "focused";
    // The two queries stay out of the log, so asking about a window does not disturb a comparison
    // of requests. Logging comes before both checks below, which lets a test see that a failing
    // request was made.
    if (!query) log_.push_back(detail.empty() ? fmt::format("{} {}", name, label)
                                              : fmt::format("{} {} {}", name, label, detail));
    auto it = windows_.find(label);
    if (it == windows_.end()) return velto::fail("window `{}` not found", label);
    // The window must exist for a forced failure to be seen; otherwise "not found" is returned.
    if (failing_.contains(name)) return velto::fail("{} failed", name);
    // Requests that change nothing in the stored window, such as "minimize", pass nullptr, which
    // makes an empty function.
    if (change) change(it->second);
    return {};
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> trays_;
  std::set<std::string, std::less<>> failing_;
  std::optional<platform::Monitor> current_;
  std::optional<platform::Monitor> primary_;
  std::vector<platform::Monitor> all_;
  // One scale for all windows, separate from the scale each monitor carries.
  double scale_ = 1.0;
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  std::vector<Timer> timers_;
  std::optional<int> exit_code_;
};

}  // namespace velto::test
