// A stand-in for the desktop's file manager on a test's private session bus,
// started there by bus activation: owns org.freedesktop.FileManager1 and
// reports each call on the FIFO named by its one argument, in the form of the
// desktop fixture's launch recorder: "<count>\0<name>\0<uri>\0...", with the
// name "filemanager" for ShowItems and the method's own for the others. Ends
// when it loses the bus.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gio/gio.h>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

const char* g_report = nullptr;
GMainLoop* g_loop = nullptr;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariant* uris = g_variant_get_child_value(params, 0);
  gsize count = 0;
  const char** list = g_variant_get_strv(uris, &count);
  std::string record = std::to_string(count + 1) + '\0' + (g_str_equal(method, "ShowItems") ? "filemanager" : method) +
                       '\0';
  for (gsize i = 0; i < count; ++i) record += std::string(list[i]) + '\0';
  g_free(list);
  g_variant_unref(uris);
  const int fd = ::open(g_report, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, record.data(), record.size());
    ::close(fd);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_bus(GDBusConnection* bus, const char*, gpointer data) {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
}

void on_lost(GDBusConnection*, const char*, gpointer) { g_main_loop_quit(g_loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <report fifo>\n", argv[0]);
    return 2;
  }
  g_report = argv[1];
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_bus, nullptr, on_lost, info, nullptr);
  g_main_loop_run(g_loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(g_loop);
  g_dbus_node_info_unref(info);
  return 0;
}
