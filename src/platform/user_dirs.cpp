#include "platform/user_dirs.hpp"

#include <glib.h>

namespace velto::platform {

std::optional<std::filesystem::path> downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> home_folder() {
  const char* dir = g_get_home_dir();
  if (dir == nullptr || *dir != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace velto::platform
