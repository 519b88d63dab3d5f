// The windowed shell seen through the desktop interface: window requests by
// label, monitors, the main loop, events to every window's page, and the
// registry of tray icons by id. Lives as long as the shell.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace velto::platform {

class ShellDesktop final : public Desktop {
 public:
  explicit ShellDesktop(Shell& shell);
  ~ShellDesktop() override;

  Shell& shell() { return shell_; }

  // The tray registry: icons are found by their id until removed. Main thread.
  void add_tray(std::unique_ptr<TrayIcon> tray);
  TrayIcon* tray(std::string_view id);
  // Takes every tray icon off the desktop: the exit clean-up.
  void remove_trays();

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
  Shell& shell_;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays_;
};

}  // namespace velto::platform
