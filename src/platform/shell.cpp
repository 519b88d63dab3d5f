// The GTK 3 + WebKitGTK 4.1 implementation of the desktop shell.
#include "platform/shell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "base/random.hpp"
#include "platform/asset_table.hpp"

namespace velto::platform {
namespace {

// Written in Shell::create. Until then it matches no running thread, so on_main_thread answers
// false everywhere. No lock guards it, so threads that ask must start after create.
std::thread::id g_main_thread;

// Work marshalled onto the main loop; owned by the idle source.
gboolean run_posted(gpointer data) {
  (*static_cast<std::move_only_function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// GLib calls this once the source is removed, after run_posted has returned. The function's
// captures die here, on the main loop, not on the thread that posted them.
void drop_posted(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

// 32 random bytes as hex: a key no page can guess within a run.
Result<std::string> make_invocation_key() {
  auto key = velto::random_hex(32);
  if (!key) return fail("cannot draw the invocation key");
  return key;
}

// Gives a complete JSON string literal, quotes included, so callers must not add their own: a"b
// becomes "a\"b". Invalid UTF-8 is replaced; with the library's default handler, dump would throw
// on it.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One pending page request. Answered and released on the main thread only:
// the WebKit reply object is not thread-safe.
struct ReplySlot {
  // Both pointers hold a reference that the destructor gives back without a null check, so
  // on_script_message fills them straight after making the slot.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool answered = false;

  void answer(const std::string& text) {
    // The first answer wins and later ones are ignored. The flag needs no lock because it is only
    // touched on the main thread.
    if (answered) return;
    answered = true;
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  ~ReplySlot() {
    // A handler that dropped its reply without answering still settles the promise.
    if (!answered) answer(R"({"err":"request dropped without a reply"})");
    // Released last, because the fallback answer above still uses both objects.
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Wraps a result in the envelope the page receives. A success is pasted in as it stands, so it
// must already be JSON text: [1,2] gives {"ok":[1,2]}, while an empty string would give {"ok":},
// which does not parse. An error message is plain text and is quoted here.
std::string reply_text(const Result<std::string>& reply) {
  if (reply) return fmt::format(R"({{"ok":{}}})", *reply);
  return fmt::format(R"({{"err":{}}})", json_string(reply.error().message));
}

}  // namespace

// State of one open window. Its address is the user data of the signal handlers, so it lives on
// the heap and must not move while they are connected. The widget pointers are borrowed: GTK keeps
// the toplevel alive until it is destroyed, and on_destroy then drops this record.
struct Window {
  Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Returns true to keep the window open; an empty function lets every close through.
  std::function<bool(Shell&)> close_handler;
  std::function<void()> on_load_started;
  // This flag and the next are remembered here for window_attributes, as GTK 3 has no getter for
  // the keep-above request.
  bool always_on_top = false;
  bool transparent = false;
};

// Everything the callbacks share. WebKit and GLib hold its raw address, which stays the same when
// the owning unique_ptr is moved into the Shell. It has no lock, so it belongs to the main thread.
struct Shell::Impl {
  Shell* self = nullptr;
  ShellOptions options;
  // Drawn once in create, then used at both ends of the bridge: bridge_script puts it into the
  // page and check_bridge_message gets it with each incoming message.
  std::string key;
  BridgeHandler bridge;
  std::function<bool(std::string_view)> link_handler;
  std::function<Result<void>(Shell&)> setup;
  std::function<void(Shell&, RunEvent)> on_run_event;
  // Owns the windows by label. The transparent comparison lets a string_view be looked up without
  // building a string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // WebKit keeps the address of the SchemeHandler itself, so an entry must not be replaced or
  // removed once it is registered.
  std::map<std::string, std::unique_ptr<SchemeHandler>, std::less<>> schemes;
  int exit_code = 0;
  bool exit_requested = false;
  // True only while run is around gtk_main, which tells request_exit whether there is a loop to
  // quit.
  bool running = false;

  // Returns a borrowed pointer, or null for an unknown label. It dies with the window, so look it
  // up again after anything that may have closed the window.
  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

namespace {

// Serves the embedded front-end under velto://app/.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // The table holds plain paths: undo percent-encoding, refusing an encoded
  // "/" or NUL rather than guessing what it meant.
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* decoded = raw_path ? g_uri_unescape_string(raw_path, "/") : nullptr;
  // A refused or missing path becomes empty, and an empty path falls through to the "not found"
  // answer below.
  const std::string path = decoded ? decoded : "";
  g_free(decoded);
  Result<std::string> body = fail("not found");
  if (uri.starts_with(kAppOrigin) && impl->options.assets && !path.empty()) body = impl->options.assets->read(path);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", body.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string_view mime = asset_mime_type(path);
  const gsize size = body->size();
  // The bytes object takes over the copy and frees it with g_free, hence g_memdup2 and not the
  // string's own buffer, which dies with this function.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Stream and response hold the references they need, so only the ones made here are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A CR or LF would end the header line early: a value of "a\r\nB: c" would otherwise read as two
// headers.
bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// Finishes one request of a registered scheme on the main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, Result<SchemeResponse> answer) {
  if (answer) {
    bool safe = true;
    for (const auto& [name, value] : answer->headers)
      safe = safe && !name.empty() && header_safe(name) && header_safe(value);
    // Decided after the loop, because replacing the answer inside it would destroy the headers
    // being walked. One bad header fails the whole response; none is dropped silently.
    if (!safe) answer = fail("bad response header");
  }
  if (!answer) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", answer.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
    return;
  }
  const gsize size = answer->body.size();
  GBytes* bytes = g_bytes_new(answer->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  // With no content type given, none is set on the response.
  if (!answer->content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  if (!answer->headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

// Passes a request to the handler registered for its scheme, which may answer at once or later,
// from any thread. The handler gets only the address and a responder; the Pending record shared by
// the responder's copies carries the request until it is finished.
void on_custom_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  // Keeps the request alive after this callback returns, for handlers that answer later.
  // finish_scheme_request gives the reference back.
  g_object_ref(request);
  // Answered exactly once, on the main thread; a responder dropped without
  // an answer fails the load rather than leaving it pending.
  struct Pending {
    WebKitURISchemeRequest* request;
    bool done = false;
    // Reached when the last copy of the responder is gone. If nobody answered, the request is
    // failed here, which also releases its reference.
    ~Pending() {
      if (!done) finish_scheme_request(request, fail("no response"));
    }
  };
  // The last copy may be dropped on a worker thread, but the destructor can call WebKit, so the
  // deletion itself is moved to the main thread.
  auto pending = std::shared_ptr<Pending>(new Pending{request}, [](Pending* p) {
    if (on_main_thread()) {
      delete p;
    } else {
      run_on_main([p] { delete p; });
    }
  });
  (*handler)(webkit_uri_scheme_request_get_uri(request), [pending](Result<SchemeResponse> answer) mutable {
    // Holds its own share of the record, so the record outlives the hop to the main loop even when
    // the handler drops its responder straight away.
    auto finish = [pending, answer = std::move(answer)]() mutable {
      // Tested on the main thread, where the flag is also set, so two answers from different
      // threads are settled one after the other and the second is ignored.
      if (pending->done) return;
      pending->done = true;
      finish_scheme_request(pending->request, std::move(answer));
    };
    if (on_main_thread()) {
      finish();
    } else {
      run_on_main(std::move(finish));
    }
  });
}

// Turns one page message into a bridge request and its reply into a promise result. The message is
// checked first, then given to the bridge with a callback that shares the reply slot. Each path
// returns TRUE to tell WebKit that the reply is taken care of, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* win = static_cast<Window*>(data);
  Shell::Impl* impl = win->impl;
  // As with scheme requests, the slot may lose its last owner on a worker thread, so its deletion
  // is sent to the main thread.
  auto slot = std::shared_ptr<ReplySlot>(new ReplySlot, [](ReplySlot* s) {
    if (on_main_thread()) {
      delete s;
    } else {
      run_on_main([s] { delete s; });
    }
  });
  slot->reply = webkit_script_message_reply_ref(reply);
  slot->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  const char* page = webkit_web_view_get_uri(win->view);
  // A message that is not a string stays empty and still goes through check_bridge_message, which
  // decides what to answer.
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text ? text : "";
    g_free(text);
  }
  auto request = check_bridge_message(win->label, page ? page : "", message, impl->key);
  if (!request) {
    slot->answer(reply_text(std::unexpected(request.error())));
    return TRUE;
  }
  if (!impl->bridge) {
    slot->answer(reply_text(fail("Command {} not found", request->command)));
    return TRUE;
  }
  // The bridge may answer inside this call or later from a worker. The text is built on the
  // answering thread; only the slot is touched on the main thread.
  impl->bridge(std::move(*request), [slot](Result<std::string> answer) mutable {
    std::string text = reply_text(answer);
    if (on_main_thread()) {
      slot->answer(text);
    } else {
      run_on_main([slot = std::move(slot), text = std::move(text)] { slot->answer(text); });
    }
  });
  return TRUE;
}

// Links: a primary-button click without Alt or Meta on a link that opens a new
// window, or that is made with Ctrl or Shift, is offered to the link handler,
// which may take it instead of the webview. The page has had its chance: a
// click it cancelled never becomes a navigation.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* win = static_cast<Window*>(data);
  // Comes before the cast below, which is valid only for these two decision types; a response
  // decision is a different class. FALSE leaves the decision to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return FALSE;
  const guint button = webkit_navigation_action_get_mouse_button(action);
  const guint mods = webkit_navigation_action_get_modifiers(action);
  if (button != 1 || (mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK))) return FALSE;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A plain click on an ordinary link stops here and navigates as usual. Ctrl+click on the same
  // link, or a plain click on one that opens a new window, goes on to the handler.
  if (!new_window && !(mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto& handler = win->impl->link_handler;
  if (!uri || !handler || !handler(uri)) return FALSE;
  // The handler has taken the link, so the webview must not follow it as well.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED && win->on_load_started) win->on_load_started();
}

// An attention request lasts until the user comes to the window.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

// Runs for the user's close button and for close_window alike. TRUE stops the close, so GTK
// neither destroys the window nor emits "destroy".
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  if (win->close_handler && win->close_handler(*win->impl->self)) return TRUE;
  return FALSE;  // GTK destroys the window; on_destroy forgets it
}

// Forgets a window that GTK is destroying. It leaves the main loop alone: closing the last window
// does not end run, only request_exit does.
void on_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  Shell::Impl* impl = win->impl;
  // The content manager has its own handler with this record as data. It is cut off while the view
  // can still be asked for it and before the record is freed.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(win->view), win);
  auto it = impl->windows.find(win->label);
  // Erasing frees the record, so win must not be used after this line. The pointer comparison
  // keeps a different window under the same label from being erased.
  if (it != impl->windows.end() && it->second.get() == win) impl->windows.erase(it);
}

// First step inside the loop: setup, then the ready event. G_PRIORITY_HIGH puts it ahead of work
// posted with run_on_main, even work posted before run was called.
gboolean on_ready(gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->setup) {
    auto ok = impl->setup(*impl->self);
    if (!ok) {
      std::fprintf(stderr, "setup failed: %s\n", ok.error().message.c_str());
      std::fflush(stderr);
      // Ends the process at once, with no destructors and no exit handlers, so the message is
      // flushed by hand first.
      std::_Exit(101);
    }
  }
  if (impl->on_run_event) impl->on_run_event(*impl->self, RunEvent::ready);
  return G_SOURCE_REMOVE;
}

}  // namespace

// Queues the function even when called on the main thread, so it never runs inside this call. At
// default priority it comes before GTK's redraws and ordinary idle work. Nothing queued runs
// unless the loop does.
void run_on_main(std::move_only_function<void()> fn) {
  auto* boxed = new std::move_only_function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, boxed, &drop_posted);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// The delay is a minimum, since a busy loop runs the function later. A negative delay counts as
// zero.
void run_on_main_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) {
  auto* boxed = new std::move_only_function<void()>(std::move(fn));
  const auto ms = delay.count() < 0 ? 0 : delay.count();
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &run_posted, boxed, &drop_posted);
}

// The back pointer is what the callbacks pass on as Shell&, so the object must stay at this
// address; create returns it in a unique_ptr.
Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Shell::~Shell() {
  for (auto& [label, win] : impl_->windows) {
    // Without this, destroying the widget would call on_destroy, which erases from the very map
    // this loop is walking.
    g_signal_handlers_disconnect_by_data(win->window, win.get());
    gtk_widget_destroy(win->window);
  }
  impl_->windows.clear();
}

// Starts GTK, remembers the calling thread as the main one and prepares what the windows share.
// Call it on the thread that will later call run.
Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options) {
  // Set before GTK starts, as GDK derives the window class from the program name.
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the windows");
  g_main_thread = std::this_thread::get_id();
  auto impl = std::make_unique<Impl>();
  auto key = make_invocation_key();
  if (!key) return std::unexpected(key.error());
  impl->key = std::move(*key);
  impl->options = options;

  const auto& icon = options.icon_rgba;
  // The icon is used only when the buffer is exactly four bytes per pixel, so 32 by 32 needs 4096
  // bytes. Any other size is skipped without an error, because the pixbuf would read past a
  // shorter buffer.
  if (options.icon_width > 0 && options.icon_height > 0 &&
      icon.size() == static_cast<std::size_t>(options.icon_width) * static_cast<std::size_t>(options.icon_height) * 4) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, options.icon_width,
                                                  options.icon_height, options.icon_width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  std::unique_ptr<Shell> shell(new Shell(std::move(impl)));
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), &on_scheme_request,
                                         shell->impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  return shell;
}

// Adds a scheme answered by the handler. The application's own scheme, an empty name and a name
// already registered are refused before WebKit is told anything.
Result<void> Shell::register_scheme(std::string_view scheme, SchemeHandler handler, bool cors_enabled) {
  if (scheme.empty() || scheme == kAppScheme || impl_->schemes.contains(scheme))
    return fail("scheme `{}` cannot be registered", scheme);
  if (!impl_->windows.empty()) return fail("schemes are registered before the first window");
  auto& slot = impl_->schemes[std::string(scheme)];
  slot = std::make_unique<SchemeHandler>(std::move(handler));
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), std::string(scheme).c_str(),
                                         &on_custom_scheme_request, slot.get(), nullptr);
  // Served by this process, never over a network: as trustworthy as our own
  // pages, so our pages may frame it without a mixed-content block.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(webkit_web_context_get_default()), std::string(scheme).c_str());
  if (cors_enabled) {
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(webkit_web_context_get_default()), std::string(scheme).c_str());
  }
  return {};
}

// Until a handler is set, on_script_message answers each valid request with "not found".
void Shell::set_bridge_handler(BridgeHandler handler) { impl_->bridge = std::move(handler); }
void Shell::set_link_handler(std::function<bool(std::string_view)> handler) {
  impl_->link_handler = std::move(handler);
}
// Read once by on_ready, so it has to be set before the loop gets there; a later change has no
// effect.
void Shell::set_setup(std::function<Result<void>(Shell&)> setup) { impl_->setup = std::move(setup); }
const std::string& Shell::invocation_key() const { return impl_->key; }

// Blocks until request_exit quits the loop, then reports the exit event and returns the code. The
// windows still exist at that point, as the destructor removes them, but posted work no longer
// runs.
int Shell::run(std::function<void(Shell&, RunEvent)> on_run_event) {
  impl_->on_run_event = std::move(on_run_event);
  impl_->running = true;
  // Highest priority: the setup step runs before any other event is handled.
  g_idle_add_full(G_PRIORITY_HIGH, &on_ready, impl_.get(), nullptr);
  gtk_main();
  impl_->running = false;
  if (impl_->on_run_event) impl_->on_run_event(*this, RunEvent::exit);
  return impl_->exit_code;
}

// The first call decides: after request_exit(3), a call with 0 changes nothing and run returns 3.
// The handler is told but cannot refuse.
void Shell::request_exit(int code) {
  if (impl_->exit_requested) return;
  // Set before the handler is called, so a handler that asks for the exit again returns at once
  // and does not recurse.
  impl_->exit_requested = true;
  impl_->exit_code = code;
  if (impl_->on_run_event) impl_->on_run_event(*this, RunEvent::exit_requested);
  // GTK complains about a quit without a running loop, so it is skipped outside run.
  if (impl_->running) gtk_main_quit();
}

// Builds the window step by step and stores it only at the end, so a failed call leaves no entry
// behind and the label stays free. Like the other window calls it uses GTK directly, so it must
// run on the main thread.
Result<void> Shell::create_window(const WindowParams& params) {
  // Checked before rounding, as lround has no usable result for NaN or infinity. A width of 0.9 is
  // refused although it would round to 1.
  if (!std::isfinite(params.width) || !std::isfinite(params.height) || params.width < 1 || params.height < 1)
    return fail("invalid window size");
  const int width = static_cast<int>(std::lround(params.width));
  const int height = static_cast<int>(std::lround(params.height));
  if (params.label.empty()) return fail("a window needs a label");
  if (impl_->find(params.label)) return fail("a window with label `{}` already exists", params.label);
  auto win = std::make_unique<Window>();
  win->impl = impl_.get();
  win->label = params.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame only, so embedded frames do not receive the key.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(impl_->key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!params.init_script.empty()) {
    // Added after the bridge script and with the same timing, so it too precedes the page's
    // scripts.
    WebKitUserScript* init =
        webkit_user_script_new(params.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  const std::string signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
  // Connected before the handler is registered, so no message can arrive without a listener. The
  // name after "::" limits the signal to this one handler.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), win.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, std::string(kBridgeHandlerName).c_str(), nullptr)) {
    // No view exists yet, so this drops the only reference, and with it the signal connection that
    // points at the window record about to be freed.
    g_object_unref(content);
    return fail("cannot install the page bridge in window `{}`", params.label);
  }

  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                           webkit_web_context_get_default(), nullptr));
  g_object_unref(content);  // the view holds it
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
  win->on_load_started = params.on_load_started;
  g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win.get());

  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win->window), params.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win->window), width, height);
  if (!params.resizable) {
    // A window the user cannot resize takes its size from its request.
    gtk_widget_set_size_request(win->window, width, height);
    gtk_window_set_resizable(GTK_WINDOW(win->window), FALSE);
  }
  gtk_window_set_decorated(GTK_WINDOW(win->window), params.decorations);
  if (params.always_on_top) {
    // Above and below exclude each other, so the opposite request is withdrawn first.
    gtk_window_set_keep_below(GTK_WINDOW(win->window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(win->window), TRUE);
    win->always_on_top = true;
  }
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win->window), params.skip_taskbar);
  // Takes effect when the window is mapped, so it must be set before the show calls below.
  gtk_window_set_focus_on_map(GTK_WINDOW(win->window), params.focused);
  if (params.transparent) {
    // An RGBA visual where the screen offers one; the page's own background
    // is cleared either way.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win->window)))
      gtk_widget_set_visual(win->window, visual);
    gtk_widget_set_app_paintable(win->window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(win->view, &clear);
    win->transparent = true;
  }
  gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
  g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete_event), win.get());
  g_signal_connect(win->window, "destroy", G_CALLBACK(on_destroy), win.get());
  g_signal_connect(win->window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  // Leading slashes go, so "/a.html", "//a.html" and "a.html" all load the same address under the
  // origin.
  std::string page = params.page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  webkit_web_view_load_uri(win->view, (std::string(kAppOrigin) + page).c_str());
  if (params.visible) {
    gtk_widget_show_all(win->window);
  } else {
    // The view is shown now because show_window shows only the toplevel; without this the window
    // would later appear empty.
    gtk_widget_show(GTK_WIDGET(win->view));  // the window itself waits for show_window
  }
  // Moving the pointer leaves the record at its address, so the signal handlers connected above
  // stay valid.
  impl_->windows.emplace(params.label, std::move(win));
  return {};
}

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// False for an unknown label too. It reads the show and hide state only, so a minimized window
// still counts as visible.
bool Shell::window_visible(std::string_view label) const {
  Window* win = impl_->find(label);
  return win && gtk_widget_get_visible(win->window);
}

namespace {
// Turns a missing label into the error shared by the window calls. The pointer is borrowed from
// the map and should not be kept beyond the call.
Result<Window*> require_window(const Shell::Impl& impl, std::string_view label) {
  Window* win = impl.find(label);
  if (!win) return fail("window `{}` not found", label);
  return win;
}
}  // namespace

Result<std::string> Shell::window_title(std::string_view label) const {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  const char* title = gtk_window_get_title(GTK_WINDOW((*win)->window));
  return std::string(title ? title : "");
}

// In GTK's logical units; window_physical_size gives the same size multiplied by the scale.
Result<std::pair<int, int>> Shell::window_size(std::string_view label) const {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW((*win)->window), &width, &height);
  return std::pair{width, height};
}

Result<void> Shell::show_window(std::string_view label) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  gtk_widget_show((*win)->window);
  return {};
}

// The window stays in the map and its page stays loaded, so events are still delivered to it while
// hidden.
Result<void> Shell::hide_window(std::string_view label) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  gtk_widget_hide((*win)->window);
  return {};
}

Result<void> Shell::unminimize_window(std::string_view label) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  gtk_window_deiconify(GTK_WINDOW((*win)->window));
  return {};
}

// Also brings up a window that is hidden, not just one behind others.
Result<void> Shell::focus_window(std::string_view label) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  gtk_window_present(GTK_WINDOW((*win)->window));
  return {};
}

// Asks for a close just as the user would, so the close handler may refuse it. Success means the
// request was made, not that the window is gone.
Result<void> Shell::close_window(std::string_view label) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  gtk_window_close(GTK_WINDOW((*win)->window));
  return {};
}

// Replaces an earlier handler; an empty function removes it.
Result<void> Shell::set_close_handler(std::string_view label, std::function<bool(Shell&)> refuse) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  (*win)->close_handler = std::move(refuse);
  return {};
}

// ---- Window requests beyond showing and hiding, and monitor queries ----

namespace {

// GDK reports monitors in logical units with an integer scale; the
// application counts in physical pixels.
Monitor monitor_of(GdkMonitor* monitor) {
  // Position and size are both scaled. A 1280 by 720 area at x 1280 with scale 2 becomes 2560 by
  // 1440 at x 2560.
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  Monitor m;
  m.x = area.x * scale;
  m.y = area.y * scale;
  // Clamped before the conversion, since a negative size would wrap to a huge unsigned number.
  m.width = static_cast<std::uint32_t>(std::max(0, area.width) * scale);
  m.height = static_cast<std::uint32_t>(std::max(0, area.height) * scale);
  m.scale = scale;
  return m;
}

}  // namespace

Result<void> Shell::minimize_window(std::string_view label) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  gtk_window_iconify(GTK_WINDOW((*win)->window));
  return {};
}

Result<bool> Shell::window_focused(std::string_view label) const {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  return gtk_window_is_active(GTK_WINDOW((*win)->window)) != FALSE;
}

// Lasts until on_focus_in clears it.
Result<void> Shell::request_window_attention(std::string_view label) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  gtk_window_set_urgency_hint(GTK_WINDOW((*win)->window), TRUE);
  return {};
}

// The flag is recorded next to the request, because window_attributes has no other way to read it
// back.
Result<void> Shell::set_window_always_on_top(std::string_view label, bool on) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  if (on) gtk_window_set_keep_below(GTK_WINDOW((*win)->window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW((*win)->window), on);
  (*win)->always_on_top = on;
  return {};
}

// The values reach GTK unscaled, so they are logical units and not the physical pixels of a
// Monitor. The window manager has the last word, and Wayland ignores such moves.
Result<void> Shell::move_window(std::string_view label, double x, double y) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  if (!std::isfinite(x) || !std::isfinite(y)) return fail("invalid window position");
  gtk_window_move(GTK_WINDOW((*win)->window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  return {};
}

// An unknown label is reported before a bad size. The upper bound of 1e6 keeps the rounded values
// well inside int.
Result<void> Shell::resize_window(std::string_view label, double width, double height) {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > 1e6 || height > 1e6)
    return fail("invalid window size");
  const int w = static_cast<int>(std::lround(width));
  const int h = static_cast<int>(std::lround(height));
  GtkWindow* window = GTK_WINDOW((*win)->window);
  // A window the user cannot resize keeps the size it requests.
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request((*win)->window, w, h);
  gtk_window_resize(window, w, h);
  return {};
}

Result<std::pair<std::uint32_t, std::uint32_t>> Shell::window_physical_size(std::string_view label) const {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW((*win)->window), &width, &height);
  // A window of 800 by 600 with scale 2 reports 1600 by 1200.
  const int scale = std::max(1, gtk_widget_get_scale_factor((*win)->window));
  return std::pair{static_cast<std::uint32_t>(std::max(0, width) * scale),
                   static_cast<std::uint32_t>(std::max(0, height) * scale)};
}

Result<double> Shell::window_scale_factor(std::string_view label) const {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  return static_cast<double>(std::max(1, gtk_widget_get_scale_factor((*win)->window)));
}

Result<WindowAttributes> Shell::window_attributes(std::string_view label) const {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  GtkWindow* window = GTK_WINDOW((*win)->window);
  WindowAttributes a;
  a.decorated = gtk_window_get_decorated(window);
  a.resizable = gtk_window_get_resizable(window);
  a.always_on_top = (*win)->always_on_top;
  a.skip_taskbar = gtk_window_get_skip_taskbar_hint(window);
  a.focus_on_map = gtk_window_get_focus_on_map(window);
  a.transparent = (*win)->transparent;
  // The minimized state comes from the GdkWindow, which exists only once the window is realized;
  // before that the field keeps its default.
  if (GdkWindow* gdk = gtk_widget_get_window((*win)->window))
    a.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  gtk_window_get_position(window, &a.x, &a.y);
  return a;
}

// Has three outcomes: an error for an unknown label, an empty optional when no monitor can be
// told, or the monitor itself.
Result<std::optional<Monitor>> Shell::window_monitor(std::string_view label) const {
  auto win = require_window(*impl_, label);
  if (!win) return std::unexpected(win.error());
  // A window that was never shown has no place on the screen until it is
  // realized; realizing does not show it.
  if (!gtk_widget_get_realized((*win)->window)) gtk_widget_realize((*win)->window);
  GdkWindow* gdk = gtk_widget_get_window((*win)->window);
  if (!gdk) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display((*win)->window), gdk);
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}

// Empty when there is no display or when the desktop names no primary monitor, so callers need a
// fallback.
std::optional<Monitor> Shell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor) return std::nullopt;
  return monitor_of(monitor);
}

std::vector<Monitor> Shell::monitors() const {
  std::vector<Monitor> all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    // A monitor can be missing at its index; it is skipped, so the list may be shorter than the
    // count.
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) all.push_back(monitor_of(monitor));
  }
  return all;
}

// Sends an event to each window showing an application page. It may be called from any thread.
void Shell::emit(std::string_view event, std::string_view payload_json) {
  if (!on_main_thread()) {
    // The views may point at buffers that are gone by the time the loop runs this, so both are
    // copied. The Shell itself is not kept alive and must outlast the queued call.
    run_on_main([this, event = std::string(event), payload = std::string(payload_json)] { emit(event, payload); });
    return;
  }
  // The payload is pasted into a script: it must be one JSON value and nothing else.
  if (!nlohmann::json::accept(payload_json)) {
    std::fprintf(stderr, "[shell] event %s not sent: its payload is not JSON\n", std::string(event).c_str());
    return;
  }
  // For event ready and payload {"n":1} the call reads window.__velto_deliver("ready", {"n":1}).
  // The test in front makes it do nothing on a page that has not defined the function; the event
  // is not kept for later.
  const std::string script =
      fmt::format("window.__velto_deliver && window.__velto_deliver({}, {});", json_string(event), payload_json);
  for (auto& [label, win] : impl_->windows) {
    const char* uri = webkit_web_view_get_uri(win->view);
    if (!uri || !std::string_view(uri).starts_with(kAppOrigin)) continue;  // never to a foreign page
    webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void Shell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  if (!on_main_thread()) {
    run_on_main([this, label = std::string(label), event = std::string(event), payload = std::string(payload_json)] {
      emit_to(label, event, payload);
    });
    return;
  }
  // As emit: one JSON value only, and only to the application's own page.
  if (!nlohmann::json::accept(payload_json)) {
    std::fprintf(stderr, "[shell] event %s not sent: its payload is not JSON\n", std::string(event).c_str());
    return;
  }
  // Looked up after the hop to the main thread, so a window closed in the meantime gives null and
  // the event is dropped without a message.
  Window* win = impl_->find(label);
  const char* uri = win ? webkit_web_view_get_uri(win->view) : nullptr;
  if (!uri || !is_app_page(uri)) return;
  const std::string script =
      fmt::format("window.__velto_deliver && window.__velto_deliver({}, {});", json_string(event), payload_json);
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace velto::platform
