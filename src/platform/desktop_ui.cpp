// The installed dialogs and clipboard, and their "no display" versions.
#include "platform/desktop_ui.hpp"

#include <atomic>

namespace velto::platform {
namespace {

// Holds the process-wide choice of file dialogs and clipboard. Each accessor reads an atomic
// pointer that starts out null and falls back to a static "no display" object, so callers get a
// usable reference even before anything is installed.
class NoDisplayDialogs final : public FileDialogs {
 public:
  void pick_save_path(SaveDialogRequest, PathAnswer answer) override { answer(std::nullopt); }
  void pick_program(PathAnswer answer) override { answer(std::nullopt); }
};

class NoDisplayClipboard final : public Clipboard {
 public:
  Result<void> set_text(std::string_view) override { return fail("no display for the clipboard"); }
};

NoDisplayDialogs g_no_display_dialogs;
NoDisplayClipboard g_no_display_clipboard;
// The pointers do not own their targets. The release store in the setters pairs with the acquire
// load in the accessors, so a thread that sees a replacement also sees it fully built.
std::atomic<FileDialogs*> g_dialogs{nullptr};
std::atomic<Clipboard*> g_clipboard{nullptr};

}  // namespace

FileDialogs& file_dialogs() {
  FileDialogs* d = g_dialogs.load(std::memory_order_acquire);
  return d ? *d : g_no_display_dialogs;
}

Clipboard& clipboard() {
  Clipboard* c = g_clipboard.load(std::memory_order_acquire);
  return c ? *c : g_no_display_clipboard;
}

void set_file_dialogs(FileDialogs* replacement) { g_dialogs.store(replacement, std::memory_order_release); }
void set_clipboard(Clipboard* replacement) { g_clipboard.store(replacement, std::memory_order_release); }

}  // namespace velto::platform
