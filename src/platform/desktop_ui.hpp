// The parts of the desktop that need a display: native file dialogs and the
// clipboard. Until the windowed program installs the GTK versions (and always
// in velto-invoke) the "no display" versions answer: no dialog can be shown,
// and nothing can be placed on the clipboard. Tests install fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::platform {

// Receives a dialog's outcome once: the chosen path, or nothing when the user
// cancelled or no dialog could be shown.
using PathAnswer = std::move_only_function<void(std::optional<std::filesystem::path>)>;

struct SaveDialogRequest {
  std::string suggested_name;                 // put into the name field unchanged
  std::optional<std::filesystem::path> folder;  // where the dialog opens, when given
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Both may be called from any thread and return at once; `answer` runs
  // later, on whatever thread the dialog finishes on (the GTK main thread for
  // the real dialogs), or inside the call when no dialog can be shown.
  // The save dialog: no title of ours, no filters.
  virtual void pick_save_path(SaveDialogRequest request, PathAnswer answer) = 0;
  // The program dialog: "Choose program", filters "Executable" (desktop
  // entries and executable files) then "All files".
  virtual void pick_program(PathAnswer answer) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Places `text` (UTF-8) on the CLIPBOARD selection. Main thread.
  virtual Result<void> set_text(std::string_view text) = 0;
};

FileDialogs& file_dialogs();
Clipboard& clipboard();
// Install a replacement (which must outlive its use); nullptr restores the
// "no display" version.
void set_file_dialogs(FileDialogs* replacement);
void set_clipboard(Clipboard* replacement);

// Installs the GTK dialogs and clipboard. The windowed program calls it once
// its shell exists; they work on the shell's main loop.
void use_gtk_desktop_ui();

}  // namespace velto::platform
