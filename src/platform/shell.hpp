// The desktop shell: the GTK main loop with its run events, webview windows
// by label, the embedded front-end served through our own URI scheme, the page
// bridge (commands from the application's own pages, events to every window)
// and marshalling onto the main thread. GTK and WebKit stay behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/desktop.hpp"

namespace velto::platform {

class AssetTable;

// The scheme and host under which the front-end's files are served; a page
// is the application's own exactly when its address starts with kAppOrigin.
inline constexpr std::string_view kAppScheme = "velto";
inline constexpr std::string_view kAppOrigin = "velto://app/";
// The name of the page-side message handler the bridge script talks to.
inline constexpr std::string_view kBridgeHandlerName = "velto";

enum class RunEvent : std::uint8_t {
  ready,           // the loop's first turn, after the setup step ran
  exit_requested,  // request_exit() was called; the loop ends after this
  exit,            // the loop has ended
};

// What a window is set to, as the window system was asked; for diagnostics
// and tests.
struct WindowAttributes {
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus_on_map = true;
  bool transparent = false;
  bool minimized = false;
  int x = 0;  // position of the window in logical units
  int y = 0;
};

// One command request from a page. A request from one of the application's
// own pages has passed the invocation-key check; a request from any other
// page carries no such proof, and the bridge handler must refuse it (the
// request gate does, with the permission table's refusal).
struct BridgeRequest {
  std::string window;     // label of the window whose page asked
  std::string command;    // command name
  std::string args_json;  // JSON text of the arguments object
  std::string page;       // address of the requesting page
};

// Answers a request once: the reply's JSON text, or the error whose text
// rejects the page's promise. Callable from any thread.
using BridgeReply = std::move_only_function<void(Result<std::string>)>;
using BridgeHandler = std::function<void(BridgeRequest, BridgeReply)>;

// The texts with which the bridge itself refuses a request.
inline constexpr std::string_view kRefusedKey = "request refused: missing or wrong invocation key";
inline constexpr std::string_view kRefusedMalformed = "request refused: malformed request";

// The answer to one request of a scheme of ours other than kAppScheme.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  // Extra response headers; a name or value with a line break is refused.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Answers a scheme request once; callable from any thread. An error fails the
// page's load with its text.
using SchemeRespond = std::move_only_function<void(Result<SchemeResponse>)>;
// Called on the main thread with the request's full address.
using SchemeHandler = std::function<void(std::string uri, SchemeRespond respond)>;

struct ShellOptions {
  // Names the program to the desktop (window class, the webview's own data
  // folders); empty leaves GTK's default.
  std::string program_name;
  const AssetTable* assets = nullptr;  // must outlive the shell
  // The default window icon: width x height RGBA pixels, rows from the top.
  std::span<const std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

class Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread.
  // Fails when there is no display.
  static Result<std::unique_ptr<Shell>> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registers an asynchronous scheme, before the first window is created.
  // With `cors_enabled` the application's pages may also fetch() from it.
  Result<void> register_scheme(std::string_view scheme, SchemeHandler handler, bool cors_enabled = false);

  // Installed before run(); called on the main thread for each request,
  // including those of pages that are not the application's own.
  void set_bridge_handler(BridgeHandler handler);
  // Decides on link clicks that would open an address outside the page (a
  // primary-button click without Alt or Meta, on a link that opens a new
  // window or made with Ctrl or Shift): called on the main thread with the
  // address; true when it took the address, and the webview then does not
  // follow the link. Without a handler the webview handles every click.
  void set_link_handler(std::function<bool(std::string_view uri)> handler);
  // Runs once at the loop's first turn, before any other event is handled.
  // An error is a fatal stop (exit code 101).
  void set_setup(std::function<Result<void>(Shell&)> setup);

  // Runs the event loop on the main thread until request_exit(); returns the
  // exit code. `on_run_event` sees every run event after the shell's own
  // handling of it.
  int run(std::function<void(Shell&, RunEvent)> on_run_event);
  // Ends the loop with `code` after the exit-requested event. Main thread.
  void request_exit(int code);

  // Windows, by label; main thread only.
  // Sizes are rounded to whole logical pixels; a size that is not a finite
  // number of at least 1 is refused.
  Result<void> create_window(const WindowParams& params);
  bool has_window(std::string_view label) const;
  bool window_visible(std::string_view label) const;
  Result<std::string> window_title(std::string_view label) const;
  // The inner size in logical pixels, as width and height.
  Result<std::pair<int, int>> window_size(std::string_view label) const;
  Result<void> show_window(std::string_view label);
  Result<void> hide_window(std::string_view label);
  Result<void> unminimize_window(std::string_view label);
  Result<void> focus_window(std::string_view label);
  // Asks the window to close as the window manager would: its close handler
  // decides.
  Result<void> close_window(std::string_view label);
  // `refuse` runs on each close request; returning true keeps the window.
  Result<void> set_close_handler(std::string_view label, std::function<bool(Shell&)> refuse);

  // Window requests beyond showing and hiding; main thread only. Positions
  // and sizes are logical units unless they say physical.
  Result<void> minimize_window(std::string_view label);
  Result<bool> window_focused(std::string_view label) const;
  // Marks the window urgent until it next gets the focus.
  Result<void> request_window_attention(std::string_view label);
  Result<void> set_window_always_on_top(std::string_view label, bool on);
  Result<void> move_window(std::string_view label, double x, double y);
  Result<void> resize_window(std::string_view label, double width, double height);
  Result<std::pair<std::uint32_t, std::uint32_t>> window_physical_size(std::string_view label) const;
  Result<double> window_scale_factor(std::string_view label) const;
  Result<WindowAttributes> window_attributes(std::string_view label) const;
  // Monitors as the display reports them, in physical pixels; none when the
  // display names none.
  Result<std::optional<Monitor>> window_monitor(std::string_view label) const;
  std::optional<Monitor> primary_monitor() const;
  std::vector<Monitor> monitors() const;

  // Sends `event` with `payload_json` (a JSON text) to the application page of
  // every window. From another thread it is marshalled onto the main thread.
  void emit(std::string_view event, std::string_view payload_json);
  // The same for the window labelled `label` only; nothing when there is none.
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json);

  // The per-run invocation key (hex); exposed for diagnostics in tests only.
  const std::string& invocation_key() const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the main thread at a later turn of the loop; callable from any
// thread. Work posted after the loop has ended never runs.
void run_on_main(std::move_only_function<void()> fn);
// Runs `fn` on the main thread once `delay` has passed, from a timer of the
// loop; each call arms its own. Callable from any thread.
void run_on_main_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn);
// True on the thread that created the shell.
bool on_main_thread();

// The page script injected into the top frame of the application's pages:
// defines window.__VELTO__ (invoke, listen) bound to `key`.
std::string bridge_script(std::string_view key);

// True when `uri` is a page of the application's own embedded front-end.
bool is_app_page(std::string_view uri);

// Checks a page message: `message` must be the JSON text
// {"key": ..., "cmd": ..., "args": {...}} naming a command, sent from a page
// whose top-level address is `page_uri`. From one of the application's own
// pages it must carry the expected key. Gives the request or the refusal
// text; a request from another page is given with its address, unchecked,
// for the permission decision to refuse.
Result<BridgeRequest> check_bridge_message(std::string_view window, std::string_view page_uri,
                                           std::string_view message, std::string_view expected_key);

}  // namespace velto::platform
