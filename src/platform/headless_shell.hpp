// The desktop of a process without a display (the headless driver): windows
// are kept in memory by label, no monitor and no tray exist, work for the
// main thread runs at once, and every event sent to the windows is handed to
// a line writer as {"event":name,"payload":value}, the payload's text
// unchanged. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/desktop.hpp"

namespace velto::platform {

class HeadlessShell final : public Desktop {
 public:
  // What a window in memory holds.
  struct WindowState {
    WindowParams params;  // as created, without its load handler
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool attention = false;
    double x = 0;  // logical units
    double y = 0;
    double width = 0;
    double height = 0;
  };

  // `write_line` receives one whole line per event, without its line feed;
  // it may be called from any thread.
  explicit HeadlessShell(std::function<void(std::string)> write_line);
  // Timers not yet due are dropped; their work never runs.
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  std::optional<WindowState> window(std::string_view label) const;
  // The exit code asked for, if any (there is no loop to end).
  std::optional<int> exit_requested() const;

  Result<void> emit(std::string_view event, std::string_view payload_json) override;

  bool has_window(std::string_view label) override;
  Result<void> create_window(const WindowParams& params) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> minimize_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<bool> window_visible(std::string_view label) override;
  Result<bool> window_focused(std::string_view label) override;
  Result<void> request_attention(std::string_view label) override;
  Result<void> set_always_on_top(std::string_view label, bool on) override;
  Result<void> set_position(std::string_view label, double x, double y) override;
  Result<void> set_inner_size(std::string_view label, double width, double height) override;
  Result<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;

  bool has_tray(std::string_view id) override;
  Result<void> set_tray_tooltip(std::string_view id, std::string_view text) override;

  void post(std::move_only_function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override;
  void request_exit(int code) override;

 private:
  // Runs `change` on the window under the lock; fails when there is none.
  Result<void> with_window(std::string_view label, const std::function<void(WindowState&)>& change);
  void timer_main();

  std::function<void(std::string)> write_line_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<int> exit_code_;

  // Timers, run by one thread of their own started with the first.
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::move_only_function<void()>> timers_;
  bool stopping_ = false;
  std::thread timer_thread_;
};

}  // namespace velto::platform
