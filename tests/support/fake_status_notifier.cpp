// The tests' status notifier watcher and host over GIO.
#include "support/fake_status_notifier.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <gio/gio.h>

namespace velto::test {
namespace {

// Plays both desktop ends of the tray protocol for a test. The watcher runs a main loop on its own
// thread and a connection of its own; its callbacks record registrations and the state of the name
// under a mutex and wake waiters through a condition variable. The host works on the caller's
// thread: it makes blocking calls to the item and unpacks the variants that come back, while
// tooltip signals queue in a separate context until the count is asked for. The free functions at
// the end query the bus itself.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Bounds each blocking call, so a hung item fails a check and does not stall the test. The limit
// is per call: menu() and click() first read the Menu property and then call the menu, so they can
// take up to 10 s.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls against this description before the callbacks run. A property added
// here also needs a branch in get_property, which answers any name it does not test for with the
// item list.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Yields GLib's shared session connection with a reference that the caller must drop, or null when
// there is no bus. Since it is shared, callers unref it and do not close it.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) g_error_free(error);
  return bus;
}

}  // namespace

// State shared by the loop thread and the test's threads. `m` guards `items` and `name`; the
// pointers are set before the thread starts and released after it is joined, so they need no lock.
// `cv` signals changes to either guarded field, so each wait needs its own predicate.
struct FakeStatusNotifierWatcher::Impl {
  GDBusConnection* bus = nullptr;  // private: closing it drops the name as an exiting watcher would
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::thread thread;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<std::string> items;
  enum class Name { pending, owned, lost } name = Name::pending;

  // Runs on the loop thread. Both declared methods take one string, so the parameters are unpacked
  // before the method name is looked at; a host registration is simply acknowledged.
  static void method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      // A bare object path names an object of the caller.
      std::string name = service[0] == '/' ? std::string(sender) : std::string(service);
      {
        // The lock covers just the append, so woken waiters and the signal below do not contend
        // with it. A repeated registration is appended again.
        std::lock_guard lock(self->m);
        self->items.push_back(name);
      }
      self->cv.notify_all();
      g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", name.c_str()), nullptr);
    }
    // The empty reply goes out after the item is recorded, so a program whose registration call
    // has returned is already in items().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // Held until the list is built, because items() and wait_for_items() use the same vector from
    // other threads.
    std::lock_guard lock(self->m);
    for (const std::string& item : self->items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }

  static void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->m);
      self->name = Name::owned;
    }
    self->cv.notify_all();
  }
  // GDBus also calls this when the name is refused at the first request, for instance because
  // another watcher holds it. That lets start() fail at once without sitting out its timeout.
  static void name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->m);
      self->name = Name::lost;
    }
    self->cv.notify_all();
  }
};

std::unique_ptr<FakeStatusNotifierWatcher> FakeStatusNotifierWatcher::start(std::string* error) {
  auto impl = std::make_unique<Impl>();
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address) {
    // The message bus flag makes GDBus send the initial Hello, without which the bus gives the
    // connection no unique name and accepts no other call from it.
    impl->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
  }
  // Catches both failures: without an address no connection is tried, and `bus` is still null. No
  // thread exists yet, so dropping `impl` is enough.
  if (!impl->bus) {
    if (error) *error = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return nullptr;
  }
  impl->node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // The thread keeps this plain pointer while ownership moves into the watcher below. Moving the
  // unique_ptr leaves the Impl where it is, so the pointer stays good until the destructor joins.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // GDBus delivers callbacks to the context that is the thread's default at the time of
    // registration. Without this push they would go to the global context, which nothing here
    // runs, and start() would time out.
    g_main_context_push_thread_default(raw->context);
    static const GDBusInterfaceVTable vtable = {&Impl::method_call, &Impl::get_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that reacts to the name
    // appearing finds something to call.
    const guint object = g_dbus_connection_register_object(raw->bus, kWatcherPath, raw->node->interfaces[0], &vtable,
                                                           raw, nullptr, nullptr);
    const guint own = g_bus_own_name_on_connection(raw->bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   &Impl::name_acquired, &Impl::name_lost, raw, nullptr);
    g_main_loop_run(raw->loop);
    // Undone on the same thread once the loop has quit, while the connection is still open; the
    // destructor closes it after the join.
    g_bus_unown_name(own);
    g_dbus_connection_unregister_object(raw->bus, object);
    g_main_context_pop_thread_default(raw->context);
  });
  bool owned = false;
  {
    std::unique_lock lock(impl->m);
    // Ends on either callback, or after 10 s with the name still pending. The second test tells
    // owned from lost and still runs under the lock.
    owned = impl->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl->name != Impl::Name::pending; }) &&
            impl->name == Impl::Name::owned;
  }
  // Built even on failure, because its destructor stops and joins the thread. Destroying an Impl
  // whose thread is still joinable would call std::terminate.
  std::unique_ptr<FakeStatusNotifierWatcher> watcher(new FakeStatusNotifierWatcher(std::move(impl)));
  if (!owned) {
    if (error) *error = "cannot own the watcher's name";
    return nullptr;  // the watcher's thread ends with it
  }
  return watcher;
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: quitting lets the thread leave its loop, the join waits for its clean-up on
// the connection, and only then may the connection, loop, context and node go.
FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
  g_object_unref(impl_->bus);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  g_dbus_node_info_unref(impl_->node);
}

std::vector<std::string> FakeStatusNotifierWatcher::items() const {
  std::lock_guard lock(impl_->m);
  return impl_->items;
}

// Counts registrations, not distinct names, so one item registering twice satisfies a count of 2.
// Returns at once when enough have arrived already, and false when the limit passes first.
bool FakeStatusNotifierWatcher::wait_for_items(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->items.size() >= count; });
}

// ---- the host ----

struct StatusNotifierHost::Impl {
  GDBusConnection* bus = nullptr;
  std::string name;
  // Used when the service string carries no path of its own.
  std::string path = "/StatusNotifierItem";
  GMainContext* context = nullptr;  // where NewToolTip signals are counted
  guint subscription = 0;
  int tooltip_signals = 0;

  // Returns a reply that the caller must unref, or null on an error, a timeout or a reply of
  // another type than `reply_type`. A null `reply_type` accepts any reply. Floating `params` are
  // consumed by the call.
  GVariant* call(const char* object, const char* interface, const char* method, GVariant* params,
                 const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), object, interface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) g_error_free(error);
    return reply;
  }

  // The property's value, unboxed; null when it cannot be read.
  GVariant* property(const char* prop) {
    GVariant* reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, prop), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Takes a new reference to the inner value, so it outlives the reply released next.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
};

// Splits at the first slash: ":1.42/org/item" gives the name ":1.42" and the path "/org/item".
// With no slash the whole string is the name and the default path stays.
StatusNotifierHost::StatusNotifierHost(std::string service) : impl_(std::make_unique<Impl>()) {
  impl_->bus = session_bus();
  const auto slash = service.find('/');
  impl_->name = service.substr(0, slash);
  if (slash != std::string::npos) impl_->path = service.substr(slash);
  impl_->context = g_main_context_new();
  // Ties the subscription to the host's own context. Its callback then runs only when this class
  // iterates that context, which is why the counter is a plain int without a lock.
  g_main_context_push_thread_default(impl_->context);
  if (impl_->bus) {
    impl_->subscription = g_dbus_connection_signal_subscribe(
        impl_->bus, impl_->name.c_str(), kItemInterface, "NewToolTip", impl_->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          ++static_cast<Impl*>(data)->tooltip_signals;
        },
        impl_.get(), nullptr);
  }
  g_main_context_pop_thread_default(impl_->context);
}

StatusNotifierHost::~StatusNotifierHost() {
  if (impl_->subscription) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
  // Dispatches what is already queued while Impl, the callback's data, still exists.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  g_main_context_unref(impl_->context);
  if (impl_->bus) g_object_unref(impl_->bus);
}

std::optional<std::string> StatusNotifierHost::text_property(const char* name) {
  GVariant* v = impl_->property(name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  // Object paths count as text because menu() and click() read the item's Menu property, an object
  // path, through here.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

// An empty result means unreadable or not a boolean, which keeps it apart from a real false.
std::optional<bool> StatusNotifierHost::bool_property(const char* name) {
  GVariant* v = impl_->property(name);
  if (!v) return std::nullopt;
  std::optional<bool> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v);
  g_variant_unref(v);
  return out;
}

namespace {
// Takes over the reference to `v` and releases it. The exact type test guarantees that children 2
// and 3 of the tuple are strings; `index` must be one of those, since child 1 is the pixmap array.
std::optional<std::string> tooltip_part(GVariant* v, int index) {
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    GVariant* child = g_variant_get_child_value(v, static_cast<gsize>(index));
    out = g_variant_get_string(child, nullptr);
    g_variant_unref(child);
  }
  g_variant_unref(v);
  return out;
}
}  // namespace

// Title and body each fetch the whole property anew, so a change between the two calls can show in
// one and not the other.
std::optional<std::string> StatusNotifierHost::tooltip_title() { return tooltip_part(impl_->property("ToolTip"), 2); }
std::optional<std::string> StatusNotifierHost::tooltip_body() { return tooltip_part(impl_->property("ToolTip"), 3); }

std::vector<IconPixmap> StatusNotifierHost::icon() {
  std::vector<IconPixmap> out;
  GVariant* v = impl_->property("IconPixmap");
  if (!v) return out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, v);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
      gsize n = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      // Copied because `data` points into `bytes`, which is released on the next line.
      out.push_back(IconPixmap{w, h, std::vector<std::uint8_t>(data, data + n)});
      g_variant_unref(bytes);
    }
  }
  g_variant_unref(v);
  return out;
}

// Dispatches waiting signals without blocking, then reads the count. A signal still on its way is
// missed, so a test expecting one should ask repeatedly.
int StatusNotifierHost::tooltip_signals() const {
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  return impl_->tooltip_signals;
}

// True means the item answered without an error, whatever the reply holds; it says nothing about
// the effect.
bool StatusNotifierHost::activate(int x, int y) {
  GVariant* r = impl_->call(impl_->path.c_str(), kItemInterface, "Activate", g_variant_new("(ii)", x, y), nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

bool StatusNotifierHost::secondary_activate(int x, int y) {
  GVariant* r =
      impl_->call(impl_->path.c_str(), kItemInterface, "SecondaryActivate", g_variant_new("(ii)", x, y), nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

std::vector<MenuEntry> StatusNotifierHost::menu() {
  std::vector<MenuEntry> entries;
  auto path = text_property("Menu");
  if (!path) return entries;
  const gchar* no_properties[] = {nullptr};
  // Asks for the root (id 0) at unlimited depth (-1); an empty name list requests all properties.
  // The reply is a revision followed by the root's id, properties and children.
  GVariant* reply = impl_->call(path->c_str(), kMenuInterface, "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
  if (!reply) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* boxed = nullptr;
  while ((boxed = g_variant_iter_next_value(&iter))) {
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    // The null skips the entry's own children, so only the top level of the menu is returned.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    // The menu protocol lets an item leave out properties at their default value, so a missing
    // type reads as "standard", and missing enabled or visible flags keep MenuEntry's true.
    e.type = g_variant_lookup(props, "type", "&s", &text) ? text : "standard";
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    entries.push_back(std::move(e));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// `menu_id` is the id of an entry from menu(). The event's data and timestamp are sent as zeros.
bool StatusNotifierHost::click(std::int32_t menu_id) {
  auto path = text_property("Menu");
  if (!path) return false;
  GVariant* r = impl_->call(path->c_str(), kMenuInterface, "Event",
                            g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

bool wait_for_bus_name(const std::string& name, bool owned, std::chrono::milliseconds limit) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reached = false;
  while (!reached) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    reached = static_cast<bool>(has) == owned;
    // Tested after the query, so even a zero limit asks once. With 120 ms and quick replies the
    // queries fall near 0, 50, 100 and 150 ms, and the last one ends the wait.
    if (reached || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval, bounded by the deadline
  }
  g_object_unref(bus);
  return reached;
}

std::vector<std::string> bus_names_with_prefix(const std::string& prefix) {
  std::vector<std::string> names;
  GDBusConnection* bus = session_bus();
  if (!bus) return names;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      // ListNames also reports unique names such as ":1.42", which the prefix normally filters
      // out; an empty prefix keeps them all. The name is borrowed from the reply, hence the copy.
      if (std::string_view(name).starts_with(prefix)) names.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return names;
}

}  // namespace velto::test
