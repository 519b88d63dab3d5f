// The launcher on GIO: default handlers from the desktop's MIME and scheme
// associations, desktop entries with their own Exec expansion, and programs
// started by argv with g_spawn (no PATH search, no shell).
#include "platform/launcher.hpp"

#include "platform/desktop_open.hpp"
#include "platform/gerror.hpp"

#include <atomic>
#include <memory>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace velto::platform {
namespace fs = std::filesystem;
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using CharsPtr = std::unique_ptr<char, GFreeDeleter>;

Error from_gerror(GError* raw, std::string_view fallback) { return Error(take_gerror_message(raw, fallback)); }

class GioLauncher final : public Launcher {
 public:
  Result<void> open_default(std::string_view target) override {
    std::string uri(target);
    if (!uri.empty() && uri.front() == '/') {
      GError* err = nullptr;
      CharsPtr file_uri(g_filename_to_uri(uri.c_str(), nullptr, &err));
      if (!file_uri) return std::unexpected(from_gerror(err, "cannot form a file address").wrap("open failed"));
      uri = file_uri.get();
    }
    return open_with_default_handler(uri);
  }

  Result<void> launch_entry(const fs::path& entry, const fs::path& file) override {
    ObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
    if (!info) return fail("cannot read the desktop entry {}", entry.string());
    ObjectPtr<GFile> target(g_file_new_for_path(file.c_str()));
    GList files{target.get(), nullptr, nullptr};
    GError* err = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info.get()), &files, nullptr, &err))
      return std::unexpected(from_gerror(err, "the program could not be started"));
    return {};
  }

  Result<void> spawn_program(const fs::path& program, const fs::path& file) override {
    if (!program.is_absolute()) return fail("not an absolute program path: {}", program.string());
    std::string prog = program.string();
    std::string arg = file.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate child, so nothing is left to wait for; a failed exec is
    // still reported here. Standard input stays /dev/null (GLib's default):
    // the program must not read what is meant for us.
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err))
      return std::unexpected(from_gerror(err, "the program could not be started"));
    return {};
  }
};

GioLauncher& gio_launcher() {
  static GioLauncher instance;
  return instance;
}

std::atomic<Launcher*> g_installed{nullptr};

}  // namespace

Launcher& launcher() {
  Launcher* l = g_installed.load(std::memory_order_acquire);
  return l ? *l : gio_launcher();
}

void set_launcher(Launcher* replacement) { g_installed.store(replacement, std::memory_order_release); }

std::optional<DesktopEntry> read_desktop_entry(const fs::path& path) {
  ObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return std::nullopt;
  GAppInfo* app = G_APP_INFO(info.get());
  DesktopEntry out;
  if (const char* name = g_app_info_get_name(app)) out.name = name;
  out.hidden = g_desktop_app_info_get_is_hidden(info.get());
  out.should_show = g_app_info_should_show(app);
  out.takes_files = g_app_info_supports_files(app) || g_app_info_supports_uris(app);
  return out;
}

}  // namespace velto::platform
