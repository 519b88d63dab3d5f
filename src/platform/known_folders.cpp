/*
 * Finds the user's application data folder and prepares a private temporary one. Each lookup falls
 * through in order: an absolute XDG variable, then $HOME, then the account's password entry, with
 * an error when none of them gives an absolute path. Only temp_dir changes the disk; the data
 * folders are returned as paths that may not exist yet.
 */
#include "platform/known_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::platform {
namespace fs = std::filesystem;
namespace {

Result<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return fail("cannot determine the home folder");
}

// An XDG variable counts only when it holds an absolute path.
Result<fs::path> xdg_dir(const char* var, const char* fallback_below_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return home;
  // The fallback must be relative: joining an absolute path would discard the home part.
  return *home / fallback_below_home;
}

// Creates each missing component with `mode`; existing parents are left as they are.
Result<void> make_dirs(const fs::path& p, mode_t mode) {
  fs::path acc;
  for (const auto& part : p) {
    acc /= part;
    // EEXIST also covers a plain file, so the caller still has to inspect the last component.
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) {
      return fail("cannot create {}: {}", acc.string(), std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

Result<fs::path> local_app_data() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> roaming_app_data() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> temp_dir() {
  auto cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!cache) return cache;
  fs::path dir = *cache / "velto-offline" / "tmp";
  if (auto r = make_dirs(dir, 0700); !r) return std::unexpected(r.error());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail("cannot inspect {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", dir.string());
  // A folder that already existed kept its mode in make_dirs: 0755 & 077 leaves 055, so it is
  // narrowed here.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("cannot close {} to other users: {}", dir.string(), std::strerror(errno));
  }
  return dir;
}

}  // namespace velto::platform
