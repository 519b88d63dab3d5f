// Test-only hooks of the local-files GUI test build. Commands answered before
// the dispatcher read the CLIPBOARD selection back and drive an open file
// dialog as a user would (report it, select a file, confirm or cancel);
// SIGUSR1 asks the program to quit with exit code 0, as the tray's Quit does.
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include <unistd.h>

#include <fmt/core.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "app/bridge_state.hpp"
#include "platform/shell.hpp"

namespace {

using nlohmann::json;

// Returns a borrowed pointer, or null when no file dialog is showing; with several visible, the
// last in GTK's list wins.
GtkFileChooserDialog* open_file_dialog() {
  GtkFileChooserDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER_DIALOG(w->data);
  }
  // Frees only the list cells; the windows still belong to GTK.
  g_list_free(windows);
  return found;
}

// For GTK getters that hand over ownership of their string: copies it, then frees it. Null becomes
// an empty string, as std::string cannot be built from a null pointer.
std::string take(char* owned) {
  std::string out = owned ? owned : "";
  g_free(owned);
  return out;
}

// Titles and filter names are borrowed from GTK and must not go through take(), while the current
// name, folder and file name are owned by the caller and would leak without it.
json dialog_state(GtkFileChooserDialog* dialog) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  json filters = json::array();
  GSList* list = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = list; f != nullptr; f = f->next) {
    filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  }
  g_slist_free(list);
  GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
  const bool saving = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
  // A null title is reported as "". The name is asked for only when saving, since an open dialog
  // has no name entry.
  return {{"title", gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : ""},
          {"action", saving ? "save" : "open"},
          {"name", saving ? take(gtk_file_chooser_get_current_name(chooser)) : ""},
          {"folder", take(gtk_file_chooser_get_current_folder(chooser))},
          {"selected", take(gtk_file_chooser_get_filename(chooser))},
          {"filters", filters},
          {"filter", current ? gtk_file_filter_get_name(current) : ""}};
}

// Runs later from the main loop, with null text when the clipboard holds none; the page then gets
// null. It owns the heap-allocated reply passed as data and must delete it.
void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* reply = static_cast<velto::platform::BridgeReply*>(data);
  (*reply)(text ? json(std::string(text)).dump() : std::string("null"));
  delete reply;
}

}  // namespace

// Wraps next: the guitest commands are answered here and everything else is passed on. The signal
// source keeps the address of shell, so shell must outlive the main loop's use of it.
velto::platform::BridgeHandler velto_test_bridge_hook(velto::platform::Shell& shell,
                                                      const velto::app::BridgeState& /*state*/,
                                                      velto::platform::BridgeHandler next) {
  // GLib runs this callback from the main loop, not in signal context, so it may call
  // request_exit. It removes itself after the first signal.
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer data) -> gboolean {
        static_cast<velto::platform::Shell*>(data)->request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &shell);
  // Logged only after the signal source is added: the test sends SIGUSR1 to the PID it reads here,
  // and without a handler that signal would kill the process instead of ending it with 0.
  velto::platform::run_on_main([] { velto::app::write_app_log("guitest", fmt::format("PID {}", ::getpid())); });
  return [next = std::move(next)](velto::platform::BridgeRequest request, velto::platform::BridgeReply reply) {
    if (request.command == "guitest_clipboard_text") {
      // The request is asynchronous, so the reply moves to the heap to outlive this call.
      gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &on_clipboard_text,
                                 new velto::platform::BridgeReply(std::move(reply)));
      return;
    }
    if (request.command == "guitest_env") {
      json args = json::parse(request.args_json, nullptr, false);
      // Malformed arguments, a missing name and an unset variable all answer null.
      const char* value = args.is_object() && args.contains("name") && args["name"].is_string()
                              ? std::getenv(args["name"].get<std::string>().c_str())
                              : nullptr;
      reply(value ? json(std::string(value)).dump() : std::string("null"));
      return;
    }
    if (request.command == "guitest_dialog") {
      // {} reports the open dialog (null when none); {"select": path} selects
      // a file first; {"answer": "accept"|"cancel"} closes it.
      json args = json::parse(request.args_json, nullptr, false);
      GtkFileChooserDialog* dialog = open_file_dialog();
      if (dialog == nullptr) {
        reply(std::string("null"));
        return;
      }
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (args.is_object() && args.contains("select")) {
        const std::string path = args["select"].get<std::string>();
        // A file to be saved may not exist yet, so its folder and name are set apart:
        // "/tmp/a/b.txt" becomes "/tmp/a" and "b.txt". An open dialog selects an existing file by
        // its whole path.
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gchar* folder = g_path_get_dirname(path.c_str());
          gchar* name = g_path_get_basename(path.c_str());
          gtk_file_chooser_set_current_folder(chooser, folder);
          gtk_file_chooser_set_current_name(chooser, name);
          g_free(folder);
          g_free(name);
        } else {
          gtk_file_chooser_set_filename(chooser, path.c_str());
        }
      }
      // Taken before the response, because handling that may destroy the dialog.
      json state = dialog_state(dialog);
      if (args.is_object() && args.contains("answer")) {
        // Emits the same response signal as the dialog's buttons; an answer other than "accept"
        // cancels.
        gtk_dialog_response(GTK_DIALOG(dialog),
                            args["answer"] == "accept" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      }
      reply(state.dump());
      return;
    }
    // Each branch above returns, so request and reply are still unmoved here.
    next(std::move(request), std::move(reply));
  };
}
