// The GTK file dialogs and clipboard. GTK is main-thread only: a dialog is
// built and shown from work marshalled onto the main loop and answers from
// its "response" signal there; the loop keeps running while it is open.
#include <climits>
#include <memory>
#include <utility>

#include <gtk/gtk.h>
#include <unistd.h>

#include "platform/desktop_ui.hpp"
#include "platform/shell.hpp"

namespace velto::platform {
namespace fs = std::filesystem;
namespace {

struct DialogState {
  PathAnswer answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogState> state(static_cast<DialogState*>(data));
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  state->answer(std::move(chosen));
}

// Shows `dialog` and hands its outcome to `answer` once.
void run_dialog(GtkFileChooserNative* dialog, PathAnswer answer) {
  auto* state = new DialogState{std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Desktop entries and files this user may execute.
gboolean is_program_file(const GtkFileFilterInfo* info, gpointer) {
  if (!info->filename) return FALSE;
  const std::string_view name(info->filename);
  if (name.ends_with(".desktop")) return TRUE;
  return g_file_test(info->filename, G_FILE_TEST_IS_REGULAR) && ::access(info->filename, X_OK) == 0;
}

class GtkDialogs final : public FileDialogs {
 public:
  void pick_save_path(SaveDialogRequest request, PathAnswer answer) override {
    run_on_main([request = std::move(request), answer = std::move(answer)]() mutable {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // A save dialog asks before it replaces a file, as users expect.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      // A folder that cannot be opened is skipped: the dialog opens where GTK places it.
      if (request.folder && !request.folder->empty())
        (void)gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
      gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
      run_dialog(dialog, std::move(answer));
    });
  }

  void pick_program(PathAnswer answer) override {
    run_on_main([answer = std::move(answer)]() mutable {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new("Choose program", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      GtkFileFilter* programs = gtk_file_filter_new();
      gtk_file_filter_set_name(programs, "Executable");
      // The MIME rules serve dialogs that cannot run our own rule (portals);
      // the custom rule adds scripts and anything else marked executable.
      gtk_file_filter_add_mime_type(programs, "application/x-desktop");
      gtk_file_filter_add_mime_type(programs, "application/x-executable");
      gtk_file_filter_add_mime_type(programs, "application/x-pie-executable");
      gtk_file_filter_add_custom(programs, GTK_FILE_FILTER_FILENAME, &is_program_file, nullptr, nullptr);
      GtkFileFilter* all = gtk_file_filter_new();
      gtk_file_filter_set_name(all, "All files");
      gtk_file_filter_add_pattern(all, "*");
      gtk_file_chooser_add_filter(chooser, programs);
      gtk_file_chooser_add_filter(chooser, all);
      gtk_file_chooser_set_filter(chooser, programs);
      run_dialog(dialog, std::move(answer));
    });
  }
};

class GtkClipboard final : public Clipboard {
 public:
  Result<void> set_text(std::string_view text) override {
    if (!on_main_thread()) return fail("the clipboard is reached from the main thread only");
    if (gdk_display_get_default() == nullptr) return fail("no display for the clipboard");
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("text too long for the clipboard");
    ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (board == nullptr) return fail("no clipboard");
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    return {};
  }
};

}  // namespace

void use_gtk_desktop_ui() {
  static GtkDialogs dialogs;
  static GtkClipboard board;
  set_file_dialogs(&dialogs);
  set_clipboard(&board);
}

}  // namespace velto::platform
