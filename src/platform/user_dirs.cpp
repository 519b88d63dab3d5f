// The user's Downloads and home folders, for the dialogs.
#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <glib.h>

namespace velto::platform {

std::optional<std::filesystem::path> downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

// Read each time, as the other known folders are (GLib keeps its first answer).
std::optional<std::filesystem::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

}  // namespace velto::platform
