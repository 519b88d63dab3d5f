// GIO and GDBus behind the desktop hand-over calls.
#include "platform/desktop_open.hpp"

#include <filesystem>
#include <vector>

#include <fmt/core.h>
#include <gio/gio.h>

#include "platform/gerror.hpp"

namespace velto::platform {
namespace {

// Hands addresses and files to the desktop through GIO. To reveal items, each path becomes a file
// URI and the session bus's file manager is asked to show them all in one call. If that call
// fails, the parent folders are worked out from the paths and opened one after another through the
// default handler. GLib errors become failed results through take_gerror_message, which also frees
// them, so no GError outlives the function that received it.
Result<std::string> file_uri(const std::string& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return fail("{}: {}", path, take_gerror_message(error, "unknown error"));
  std::string out = uri;
  g_free(uri);
  return out;
}

// The ShowItems call; an error when there is no bus or no one answers.
Result<void> show_items(const std::vector<std::string>& uris, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("{}", take_gerror_message(error, "unknown error"));
  // The list only borrows the strings of `uris` and must end in a null pointer; "^as" makes
  // g_variant_new copy them, so both need to live only until it returns.
  std::vector<const char*> list;
  for (const std::string& u : uris) list.push_back(u.c_str());
  list.push_back(nullptr);
  GVariant* args = g_variant_new("(^ass)", list.data(), "");
  const int timeout_ms = static_cast<int>(limit.count());
  // The call takes over the floating `args`, so they are not freed here; the bus reference and the
  // reply are ours to release.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems", args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail("{}", take_gerror_message(error, "unknown error"));
  g_variant_unref(reply);
  return {};
}

}  // namespace

Result<void> open_with_default_handler(std::string_view uri) {
  // GIO wants a null-terminated string, which a string_view does not promise.
  const std::string text(uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
    return fail("open failed: {}", take_gerror_message(error, "unknown error"));
  return {};
}

Result<void> reveal_items(std::span<const std::string> absolute_paths, std::chrono::milliseconds limit) {
  if (absolute_paths.empty()) return fail("no items to show");
  std::vector<std::string> uris;
  for (const std::string& path : absolute_paths) {
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(uri.error());
    uris.push_back(std::move(*uri));
  }
  // Failure of any kind, a timeout included, leads to the fallback, and its message is dropped.
  if (show_items(uris, limit)) return {};

  // No file manager answered: open the containing folders.
  std::vector<std::string> folders;
  for (const std::string& path : absolute_paths) {
    // For example "/a/b/../c/" becomes "/a/c/" and then "/a/c", whose parent is "/a".
    std::string item = std::filesystem::path(path).lexically_normal().string();
    while (item.size() > 1 && item.back() == '/') item.pop_back();  // a folder's own name, not its contents
    const std::filesystem::path parent = std::filesystem::path(item).parent_path();
    std::string folder = parent.empty() ? std::string("/") : parent.string();
    // Keeps the order of first appearance: items /a/x, /b/y and /a/z open /a, then /b.
    bool seen = false;
    for (const std::string& f : folders) seen = seen || f == folder;
    if (!seen) folders.push_back(std::move(folder));
  }
  for (const std::string& folder : folders) {
    auto uri = file_uri(folder);
    if (!uri) return std::unexpected(uri.error());
    // The first folder that fails ends the loop; those opened before it stay open.
    if (auto opened = open_with_default_handler(*uri); !opened) return opened;
  }
  return {};
}

}  // namespace velto::platform
