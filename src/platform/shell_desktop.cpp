// The desktop interface over the GTK shell and the tray icons.
#include "platform/shell_desktop.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace velto::platform {

// Passes window, event and timing requests on to the shell and keeps the tray icons itself, by id.
// The shell is held by reference, so it must outlive this object. Window rules and errors are
// mostly the shell's own; checks are added here where the shell's call returns a plain bool or
// nothing. Window calls belong on the main thread, while post and post_after may come from any
// thread and bring work there.
ShellDesktop::ShellDesktop(Shell& shell) : shell_(shell) {}
ShellDesktop::~ShellDesktop() = default;

// Takes ownership; the tray must not be null, since its id is read at once.
void ShellDesktop::add_tray(std::unique_ptr<TrayIcon> tray) {
  std::string id = tray->id();
  // A second tray with the same id replaces the first and destroys it, so pointers that tray()
  // gave out for the old one dangle.
  trays_.insert_or_assign(std::move(id), std::move(tray));
}

// The pointer is borrowed: use it at once rather than store it, as add_tray and remove_trays can
// end the icon's life. Null means no such id.
TrayIcon* ShellDesktop::tray(std::string_view id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

void ShellDesktop::remove_trays() { trays_.clear(); }

Result<void> ShellDesktop::emit(std::string_view event, std::string_view payload_json) {
  // The shell pastes the payload into a script: refuse anything but one JSON value.
  if (!nlohmann::json::accept(payload_json)) return fail("event {} not sent: its payload is not JSON", event);
  // Success means only that the event was handed over, as the shell reports nothing back. A
  // payload of {"n":1} gets this far; an empty text or "1 2" does not.
  shell_.emit(event, payload_json);
  return {};
}

bool ShellDesktop::has_window(std::string_view label) { return shell_.has_window(label); }

Result<void> ShellDesktop::create_window(const WindowParams& params) { return shell_.create_window(params); }

Result<void> ShellDesktop::show_window(std::string_view label) { return shell_.show_window(label); }
Result<void> ShellDesktop::hide_window(std::string_view label) { return shell_.hide_window(label); }
Result<void> ShellDesktop::minimize_window(std::string_view label) { return shell_.minimize_window(label); }
Result<void> ShellDesktop::unminimize_window(std::string_view label) { return shell_.unminimize_window(label); }
Result<void> ShellDesktop::focus_window(std::string_view label) { return shell_.focus_window(label); }

Result<bool> ShellDesktop::window_visible(std::string_view label) {
  // The shell's answer is a plain bool, which cannot tell a hidden window from a missing one, so
  // the label is checked first.
  if (!shell_.has_window(label)) return fail("window `{}` not found", label);
  return shell_.window_visible(label);
}

Result<bool> ShellDesktop::window_focused(std::string_view label) { return shell_.window_focused(label); }
Result<void> ShellDesktop::request_attention(std::string_view label) { return shell_.request_window_attention(label); }

Result<void> ShellDesktop::set_always_on_top(std::string_view label, bool on) {
  return shell_.set_window_always_on_top(label, on);
}

Result<void> ShellDesktop::set_position(std::string_view label, double x, double y) {
  return shell_.move_window(label, x, y);
}

Result<void> ShellDesktop::set_inner_size(std::string_view label, double width, double height) {
  return shell_.resize_window(label, width, height);
}

// Physical pixels, whereas set_inner_size takes logical units: at a scale factor of 2, a window
// set to 800 x 600 reads back as 1600 x 1200. Divide by scale_factor before passing a size back.
Result<std::pair<std::uint32_t, std::uint32_t>> ShellDesktop::inner_size(std::string_view label) {
  return shell_.window_physical_size(label);
}

Result<double> ShellDesktop::scale_factor(std::string_view label) { return shell_.window_scale_factor(label); }

Result<std::optional<Monitor>> ShellDesktop::current_monitor(std::string_view label) {
  return shell_.window_monitor(label);
}

// Having no primary monitor is a success holding an empty optional, not an error.
Result<std::optional<Monitor>> ShellDesktop::primary_monitor() { return shell_.primary_monitor(); }
Result<std::vector<Monitor>> ShellDesktop::available_monitors() { return shell_.monitors(); }

bool ShellDesktop::has_tray(std::string_view id) { return tray(id) != nullptr; }

Result<void> ShellDesktop::set_tray_tooltip(std::string_view id, std::string_view text) {
  TrayIcon* icon = tray(id);
  if (!icon) return fail("tray icon `{}` not found", id);
  return icon->set_tooltip(text);
}

// The work waits for a later turn of the loop even when posted from the main thread, so whatever
// it captures must still be alive then.
void ShellDesktop::post(std::move_only_function<void()> fn) { run_on_main(std::move(fn)); }

// No handle comes back, so a pending call cannot be cancelled here; the function has to check for
// itself whether its work is still wanted.
void ShellDesktop::post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) {
  run_on_main_after(delay, std::move(fn));
}

void ShellDesktop::request_exit(int code) { shell_.request_exit(code); }

}  // namespace velto::platform
