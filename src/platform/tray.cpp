// The tray icon over GDBus: the status notifier item object, its bus name,
// registration with the watcher whenever one is present, and the menu as a
// dbusmenu server.
#include "platform/tray.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

#include <fmt/core.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace velto::platform {
namespace {

// Publishes one tray item on the session bus and keeps it registered with whichever watcher is
// running. TrayIcon::create exports the item object and the menu first, then requests a bus name
// and watches for the watcher. Those two answers arrive later through the main loop and set flags
// in the shared Impl; registration goes out once both are true. After that, property reads are
// answered from Impl's stored options, and method calls and menu clicks are passed on to the
// caller's callbacks. The callbacks receive a raw Impl pointer, so Impl has to stay at one address
// until its destructor has withdrawn them.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Bounds the registration call; the watcher answers at once or not at all.
constexpr int kRegisterTimeoutMs = 10'000;

// GDBus checks incoming calls and property reads against this description before the handlers run.
// A property or method added here also needs a branch in Impl::property or item_method_call, or it
// is answered with an error.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Incremented before use, so process 4321 names its first item org.kde.StatusNotifierItem-4321-1
// and its next one ...-4321-2. A number is not used twice within one process.
std::atomic<int> g_item_counter{0};

// D-Bus strings are UTF-8 without NUL: anything else is replaced, never sent.
std::string dbus_safe(std::string_view text) {
  // The explicit length lets embedded NULs be seen and replaced too: the three bytes 'a', NUL, 'b'
  // become 'a', U+FFFD, 'b', five bytes in UTF-8. The result is a new allocation even for valid
  // input, hence the g_free.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

// Moves single bytes instead of 32-bit words, so the result does not depend on the host's byte
// order. An incomplete last pixel is dropped: 10 input bytes give 8 output bytes.
std::vector<std::uint8_t> argb32_from_rgba(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> argb(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Alpha moves from last to first and the colours shift up by one: 11 22 33 FF becomes FF 11 22
    // 33.
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

// Null or zero in a handle means it was not acquired, which lets the destructor undo a create that
// stopped half way. Copying is deleted because the bus callbacks hold this object's address.
struct TrayIcon::Impl {
  TrayOptions options;
  // The cleaned text that hosts are given. set_tooltip changes this one, while options.tooltip
  // keeps the text passed at creation.
  std::string tooltip;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  bool name_owned = false;
  bool watcher_present = false;
  GCancellable* cancel = nullptr;  // pending registration calls
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (cancel) {
      // A call still pending finishes as cancelled, and on_registered may then run after this
      // object is gone; that is why it leaves its user data untouched.
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    // Needs the connection, so the reference to the bus is given up last.
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      // The name's release is queued on the connection: send it before the
      // process may end, so hosts drop the icon at once.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }

  // Registers with the watcher once both our name and the watcher are on the
  // bus; called on each of the two becoming true, so a restarted watcher
  // learns of the item again.
  void register_if_ready() {
    // The name and the watcher can come in either order: whichever callback runs first returns
    // here, and the second one sends the call.
    if (!name_owned || !watcher_present) return;
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kRegisterTimeoutMs, cancel, &on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // Returns null and fills in the error on failure, so exactly one of reply and error has to be
    // freed.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    // A watcher that refuses or goes away is not fatal: the next one that
    // appears gets the registration again.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      g_printerr("[tray] registration with the status notifier watcher failed: %s\n", error->message);
    g_error_free(error);
  }

  // Gives an array of one image, or an empty array when the size and the pixel data do not agree.
  GVariant* pixmap() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // A 22 x 22 icon must have exactly 22 * 22 * 4 = 1936 bytes. The sides are tested for being
    // positive first, since a negative one would turn into a huge number in the cast to size_t.
    if (options.icon_width > 0 && options.icon_height > 0 &&
        options.icon_rgba.size() ==
            static_cast<std::size_t>(options.icon_width) * static_cast<std::size_t>(options.icon_height) * 4) {
      const std::vector<std::uint8_t> argb = argb32_from_rgba(options.icon_rgba);
      // Copies the bytes, so the local vector may go out of scope before the variant is sent.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", options.icon_width, options.icon_height, bytes);
    }
    return g_variant_builder_end(&list);
  }

  // With no children to infer it from, the element type has to be given explicitly.
  static GVariant* empty_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  // Returns a new floating variant that GDBus takes over, or null for an unknown name, which
  // item_get_property turns into a D-Bus error.
  GVariant* property(const gchar* name) const {
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(options.item_id.c_str());
    if (n == "Title") return g_variant_new_string(options.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmap();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmap();
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
      return g_variant_new_string("");
    if (n == "ToolTip") {
      // The tooltip is plain text: its title. The body would be read as markup.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmap(), tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Has to be the path the dbusmenu server is created on in TrayIcon::create, as hosts look for
    // the menu there.
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void icon_event(TrayIconEvent event) const {
    // Calling an empty std::function throws, so an unset callback is skipped.
    if (options.on_icon_event) options.on_icon_event(event);
  }
};

namespace {

// Maps the method name to an event; the coordinates and the scroll delta are not passed on.
void item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  const std::string_view m(method);
  TrayIconEvent event;
  if (m == "Activate") {
    event = TrayIconEvent::activate;
  } else if (m == "SecondaryActivate") {
    event = TrayIconEvent::secondary_activate;
  } else if (m == "Scroll") {
    event = TrayIconEvent::scroll;
  } else if (m == "ContextMenu") {
    event = TrayIconEvent::context_menu;
  } else {
    // No event has been chosen on this path, so it must return before the common code below.
    // Returning the error also uses up the invocation, which may be answered only once.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
    return;
  }
  // The reply is handed over before the callback runs, so the host's call is answered however the
  // application handles the event.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  impl->icon_event(event);
}

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
  GVariant* value = static_cast<TrayIcon::Impl*>(data)->property(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// The null entry is the property setter; every property in the XML is read-only.
const GDBusInterfaceVTable kItemVTable = {&item_method_call, &item_get_property, nullptr, {}};

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->name_owned = true;
  impl->register_if_ready();
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  // GDBus also calls this when the name could not be obtained at all. The flag is still false
  // then, so the message appears only for a name that was really held.
  if (impl->name_owned) g_printerr("[tray] lost the bus name %s\n", name);
  impl->name_owned = false;
}

// Runs for a watcher that is already on the bus as well as for one that starts later, so each
// restart leads to a new registration.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->watcher_present = true;
  impl->register_if_ready();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  // Without this, a name acquired while no watcher is running would send a registration to nobody.
  static_cast<TrayIcon::Impl*>(data)->watcher_present = false;
}

void on_menu_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  // The id belongs to the menu item and is lent to the callback for the length of the call.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velto-entry-id"));
  if (id && impl->options.on_menu_event) impl->options.on_menu_event(id);
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = fmt::format("cannot reach the session bus for the tray icon: {}", error->message);
    g_error_free(error);
    return fail(std::move(text));
  }
  auto impl = std::make_unique<Impl>();
  // From here on Impl owns the connection reference, so each early return below releases it.
  impl->bus = bus;
  impl->options = std::move(options);
  // Title and item id are sent as D-Bus strings and must be valid UTF-8. The plain id stays as
  // given because it is never sent.
  impl->options.title = dbus_safe(impl->options.title);
  impl->options.item_id = dbus_safe(impl->options.item_id);
  impl->tooltip = dbus_safe(impl->options.tooltip);
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_item_counter);
  impl->cancel = g_cancellable_new();

  impl->node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!impl->node) {
    std::string text = fmt::format("tray icon: {}", error->message);
    g_error_free(error);
    return fail(std::move(text));  // the destructor releases what was taken
  }
  // The object goes on the bus before the name is requested, so a host that learns of the name can
  // read the properties at once. Zero means failure.
  impl->object_id = g_dbus_connection_register_object(bus, kItemPath, impl->node->interfaces[0], &kItemVTable,
                                                      impl.get(), nullptr, &error);
  if (impl->object_id == 0) {
    std::string text = fmt::format("tray icon: {}", error->message);
    g_error_free(error);
    return fail(std::move(text));
  }

  // The menu: plain text entries and separators, in the given order.
  impl->menu_server = dbusmenu_server_new(kMenuPath);
  impl->menu_root = dbusmenu_menuitem_new();
  for (const TrayMenuEntry& entry : impl->options.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, dbus_safe(entry.text).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // The item gets its own copy of the id and frees it with g_free when the item is destroyed.
      g_object_set_data_full(G_OBJECT(item), "velto-entry-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated),
                       impl.get());
    }
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    dbusmenu_menuitem_child_append(impl->menu_root, item);
    g_object_unref(item);  // the root holds it
  }
  dbusmenu_server_set_root(impl->menu_server, impl->menu_root);

  // Only starts the request. The callbacks come from the main loop, after create has handed Impl
  // to the TrayIcon.
  impl->own_id = g_bus_own_name_on_connection(bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                              &on_name_acquired, &on_name_lost, impl.get(), nullptr);
  impl->watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &on_watcher_appeared, &on_watcher_vanished, impl.get(), nullptr);
  // The constructor is private, so make_unique cannot call it. Moving the unique_ptr leaves Impl
  // where it is, and the pointers given to GDBus stay valid.
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return impl_->options.id; }
const std::string& TrayIcon::tooltip() const { return impl_->tooltip; }
const std::string& TrayIcon::bus_name() const { return impl_->bus_name; }

// The text is stored before the signal goes out, because NewToolTip carries no value and hosts
// answer it by reading the ToolTip property. If sending fails, the new text stays stored and later
// reads return it.
Result<void> TrayIcon::set_tooltip(std::string_view text) {
  impl_->tooltip = dbus_safe(text);
  GError* error = nullptr;
  // The null destination makes this a broadcast to every listener on the bus.
  if (!g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, &error)) {
    std::string message = fmt::format("tray icon: {}", error->message);
    g_error_free(error);
    return fail(std::move(message));
  }
  return {};
}

}  // namespace velto::platform
