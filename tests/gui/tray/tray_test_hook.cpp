// Test-only hooks of the tray GUI test build. The test drives the program over
// the private session bus: "Invoke" runs a command as the main window's page
// would, "WindowState" reads a window's state from the shell, "Emit" sends an
// event to the pages. Pages ask "traytest_page_loaded" for how often their
// window has loaded a page.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "app/windowed_desktop.hpp"
#include "platform/shell.hpp"

namespace {

using nlohmann::json;

// GDBus checks each incoming call against this description before method_call runs, so the format
// strings there must match these signatures. Emit has no out argument and is answered with an
// empty reply.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.veltotest.TrayTest">
    <method name="Invoke"><arg name="cmd" type="s" direction="in"/><arg name="args" type="s" direction="in"/>
      <arg name="reply" type="s" direction="out"/></method>
    <method name="WindowState"><arg name="label" type="s" direction="in"/><arg name="state" type="s" direction="out"/></method>
    <method name="Emit"><arg name="event" type="s" direction="in"/><arg name="payload" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// One instance serves both the D-Bus methods and the page commands. The mutex guards loads; shell
// and next are set at construction and only read afterwards.
struct Hook {
  velto::platform::Shell* shell = nullptr;
  velto::platform::BridgeHandler next;
  std::mutex m;
  std::map<std::string, int> loads;
};

// A missing window yields just {"exists":false}. A getter that has no value leaves its key out, so
// the test reads null for it instead of a made-up default.
std::string window_state(velto::platform::Shell& shell, const std::string& label) {
  json state{{"exists", shell.has_window(label)}};
  if (!shell.has_window(label)) return state.dump();
  state["visible"] = shell.window_visible(label);
  if (auto focused = shell.window_focused(label)) state["focused"] = *focused;
  if (auto title = shell.window_title(label)) state["title"] = *title;
  if (auto size = shell.window_size(label)) state["size"] = json::array({size->first, size->second});
  if (auto a = shell.window_attributes(label)) {
    state["decorated"] = a->decorated;
    state["resizable"] = a->resizable;
    state["always_on_top"] = a->always_on_top;
    state["skip_taskbar"] = a->skip_taskbar;
    state["focus_on_map"] = a->focus_on_map;
    state["transparent"] = a->transparent;
    state["minimized"] = a->minimized;
    state["position"] = json::array({a->x, a->y});
  }
  return state.dump();
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* hook = static_cast<Hook*>(data);
  const std::string_view m(method);
  if (m == "Invoke") {
    const gchar* cmd = nullptr;
    const gchar* args = nullptr;
    g_variant_get(params, "(&s&s)", &cmd, &args);
    // The request carries the label "main" and goes straight to the wrapped handler, so
    // traytest_page_loaded is not answered on this path.
    velto::platform::BridgeRequest request{"main", cmd, args};
    // Answered from whichever thread the command replies on; GDBus allows that.
    hook->next(std::move(request), [invocation](velto::Result<std::string> reply) {
      // A successful reply is already JSON text and is pasted in unquoted: null becomes
      // {"ok":null}. An error message is plain text, so it goes through json to be escaped.
      const std::string text = reply ? R"({"ok":)" + *reply + "}" : json{{"err", reply.error().message}}.dump();
      // Returning a value uses up the invocation, so the wrapped handler must reply exactly once;
      // without a reply the caller waits until its own timeout.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
    });
    return;
  }
  if (m == "WindowState") {
    const gchar* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    const std::string state = window_state(*hook->shell, label);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", state.c_str()));
    return;
  }
  // Emit is the one method left, since GDBus turns away names that kXml does not declare.
  const gchar* event = nullptr;
  const gchar* payload = nullptr;
  g_variant_get(params, "(&s&s)", &event, &payload);
  hook->shell->emit(event, payload);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

velto::platform::BridgeHandler velto_test_bridge_hook(velto::platform::Shell& shell,
                                                      const velto::app::BridgeState& /*state*/,
                                                      velto::platform::BridgeHandler next) {
  // The handler is copied here because the returned lambda takes the original by move further
  // down; the two copies serve the bus and the pages.
  auto* hook = new Hook{&shell, next, {}, {}};  // lives as long as the program
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&method_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that waits for the name
    // finds the methods in place. Calls arrive on the main context of the registering thread.
    g_dbus_connection_register_object(bus, "/org/veltotest/TrayTest", node->interfaces[0], &vtable, hook, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(bus, "org.veltotest.TrayTest", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
  }
  return [hook, next = std::move(next)](velto::platform::BridgeRequest request, velto::platform::BridgeReply reply) {
    if (request.command == "traytest_page_loaded") {
      int n = 0;
      {
        std::lock_guard lock(hook->m);
        // A label seen for the first time starts at 0, so the first load answers 1 and a reload 2.
        // The lock is released before replying, which keeps the reply callback from running under
        // it.
        n = ++hook->loads[request.window];
      }
      reply(std::to_string(n));
      return;
    }
    next(std::move(request), std::move(reply));
  };
}
