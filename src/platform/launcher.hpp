// Hands links, files and programs to the desktop: default handlers and desktop
// entries through GIO, a chosen program by argv. Nothing goes through a shell
// or a command line that something parses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::platform {

// Every call blocks until the hand-over is done (the handler or program has
// been started), never until the started program ends: callers run them on
// the blocking pool.
class Launcher {
 public:
  virtual ~Launcher() = default;

  // Opens `target` with the desktop's default handler. An absolute path is
  // handed over as a file URI, anything else exactly as sent. Fails with
  // "open failed: " and the reason when no handler takes it or the handler
  // cannot be started.
  virtual Result<void> open_default(std::string_view target) = 0;

  // Starts the application of the desktop entry file `entry` with `file`,
  // its Exec field codes expanded by the desktop's own rules.
  virtual Result<void> launch_entry(const std::filesystem::path& entry, const std::filesystem::path& file) = 0;

  // Starts `program` (an absolute path; no search along PATH) with `file` as
  // its one argument. It inherits the environment, working folder, standard
  // output and error; it is not waited for.
  virtual Result<void> spawn_program(const std::filesystem::path& program, const std::filesystem::path& file) = 0;
};

// The launcher in use: the GIO one unless a test installed another.
Launcher& launcher();
// Installs `replacement` (which must outlive its use); nullptr restores GIO.
void set_launcher(Launcher* replacement);

// What a desktop entry file offers, as the desktop's own loader reads it.
struct DesktopEntry {
  std::string name;          // Name, localised as menus show it
  bool hidden = false;       // Hidden=true: the entry is deleted for this user
  bool should_show = false;  // not NoDisplay, and shown in the current desktop
  bool takes_files = false;  // its Exec has a file or URI field code
};

// Reads the desktop entry at `path`; nothing when the loader refuses it (not
// an application, unreadable, its TryExec or Exec program missing).
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path);

}  // namespace velto::platform
