// The plug-in catalogues as compact constant lists: each plug-in's commands in
// ascending byte order and its default group. The allow/deny entries are
// derived from the command lists, so an entry can never drift from its pair.
#include "config/catalogues.hpp"

#include <array>
#include <string>

namespace velto::config {
namespace {

using Names = std::span<const std::string_view>;

// Expands constant command lists into permission catalogues and resolves the application's single
// capability against them. build_catalogue turns each command into an allow and a deny entry, adds
// the scope entries and copies the default group; build_catalogues files the results under their
// catalogue names, and build_capability_table passes them on with application_capability. Commands
// are spelled with underscores and permission identifiers with dashes. The default groups are
// written by hand, so a command that is added or renamed here must be matched there in its dashed
// form.
constexpr std::string_view kAutostartCommands[] = {"disable", "enable", "is_enabled"};
constexpr std::string_view kAutostartDefault[] = {"allow-enable", "allow-disable", "allow-is-enabled"};

// The core plug-in has no command of its own: its default group gathers the
// default groups of the nine core plug-ins.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// "toolkit_version" reports the version of the desktop toolkit the shell is
// built on, as against "version", the application's own.
constexpr std::string_view kAppCommands[] = {
    "app_hide",          "app_show",        "bundle_type",       "default_window_icon",
    "fetch_data_store_identifiers",         "identifier",        "name",
    "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
    "set_dock_visibility", "supports_multiple_windows",          "toolkit_version",
    "version",
};
// Eight of the fifteen commands. Hiding or showing the application, its theme, dock visibility,
// the default icon and the data stores stay outside the default and need a grant of their own.
constexpr std::string_view kAppDefault[] = {
    "allow-version",           "allow-name",           "allow-toolkit-version", "allow-identifier",
    "allow-bundle-type",       "allow-register-listener", "allow-remove-listener",
    "allow-supports-multiple-windows",
};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
// Covers the whole command list, so a window with the core default may both send and receive
// events.
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                              "allow-size"};

// Byte order places "set_as_window_menu" before "set_as_windows_menu_for_nsapp", because the
// underscore (0x5F) sorts below "s" (0x73). Keep to this when inserting a name.
constexpr std::string_view kMenuCommands[] = {
    "append",          "create_default",  "get",
    "insert",          "is_checked",      "is_enabled",
    "items",           "new",             "popup",
    "prepend",         "remove",          "remove_at",
    "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled",     "set_icon",        "set_text",
    "text",
};
// Names each of the 22 menu commands once, grouped by use rather than sorted; a new command stays
// outside the default until it is added here too.
constexpr std::string_view kMenuDefault[] = {
    "allow-new",          "allow-append",           "allow-prepend",
    "allow-insert",       "allow-remove",           "allow-remove-at",
    "allow-items",        "allow-get",              "allow-popup",
    "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
    "allow-text",         "allow-set-text",         "allow-is-enabled",
    "allow-set-enabled",  "allow-set-accelerator",  "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked",
    "allow-set-icon",
};

constexpr std::string_view kPathCommands[] = {"basename",  "dirname", "extname", "is_absolute",
                                              "join",      "normalize", "resolve", "resolve_directory"};
// Holds the full path list. These members are permission identifiers, not commands, hence
// "allow-resolve-directory" for "resolve_directory".
constexpr std::string_view kPathDefault[] = {"allow-resolve-directory", "allow-resolve", "allow-normalize",
                                             "allow-join",    "allow-dirname", "allow-extname",
                                             "allow-basename", "allow-is-absolute"};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {
    "get_by_id",      "new",       "remove_by_id", "set_icon",          "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title",      "set_tooltip", "set_visible",
};
// Each of the twelve tray commands is in the default, so "core:default" already lets a page
// create, change and remove tray icons.
constexpr std::string_view kTrayDefault[] = {
    "allow-new",          "allow-get-by-id",   "allow-remove-by-id",        "allow-set-icon",
    "allow-set-menu",     "allow-set-tooltip", "allow-set-title",           "allow-set-visible",
    "allow-set-temp-dir-path", "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data", "create_webview",       "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print",               "reparent",              "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom",        "webview_close",        "webview_hide",          "webview_position",
    "webview_show",            "webview_size",
};
// Four of the eighteen commands: three queries and the developer tools toggle. Creating, closing,
// moving or printing a webview is not granted by "core:default".
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size", "allow-internal-toggle-devtools"};

constexpr std::string_view kWindowCommands[] = {
    "activity_name",        "available_monitors",     "center",
    "close",                "create",                 "current_monitor",
    "cursor_position",      "destroy",                "get_all_windows",
    "hide",                 "inner_position",         "inner_size",
    "internal_toggle_maximize", "is_always_on_top",   "is_closable",
    "is_decorated",         "is_enabled",             "is_focused",
    "is_fullscreen",        "is_maximizable",         "is_maximized",
    "is_minimizable",       "is_minimized",           "is_resizable",
    "is_visible",           "maximize",               "minimize",
    "monitor_from_point",   "outer_position",         "outer_size",
    "primary_monitor",      "request_user_attention", "scale_factor",
    "scene_identifier",     "set_always_on_bottom",   "set_always_on_top",
    "set_background_color", "set_badge_count",        "set_badge_label",
    "set_closable",         "set_content_protected",  "set_cursor_grab",
    "set_cursor_icon",      "set_cursor_position",    "set_cursor_visible",
    "set_decorations",      "set_effects",            "set_enabled",
    "set_focus",            "set_focusable",          "set_fullscreen",
    "set_icon",             "set_ignore_cursor_events", "set_max_size",
    "set_maximizable",      "set_min_size",           "set_minimizable",
    "set_overlay_icon",     "set_position",           "set_progress_bar",
    "set_resizable",        "set_shadow",             "set_simple_fullscreen",
    "set_size",             "set_size_constraints",   "set_skip_taskbar",
    "set_theme",            "set_title",              "set_title_bar_style",
    "set_visible_on_all_workspaces", "show",          "start_dragging",
    "start_resize_dragging", "theme",                 "title",
    "toggle_maximize",      "unmaximize",             "unminimize",
};
// Apart from the internal maximize toggle these are queries. Commands that change a window, such
// as "close", "show" or "set_size", are left out, and so is "hide", which application_capability
// therefore grants by name.
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",  "allow-scale-factor",       "allow-inner-position",  "allow-outer-position",
    "allow-inner-size",       "allow-outer-size",         "allow-is-fullscreen",   "allow-is-minimized",
    "allow-is-maximized",     "allow-is-focused",         "allow-is-decorated",    "allow-is-resizable",
    "allow-is-maximizable",   "allow-is-minimizable",     "allow-is-closable",     "allow-is-visible",
    "allow-is-enabled",       "allow-title",              "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name",      "allow-scene-identifier",
    "allow-internal-toggle-maximize",
};

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// "open_path" has its allow and deny entries like the others but is absent here, so the default
// opens addresses and reveals items without opening paths. The last member brings in the address
// scope instead of a command.
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
// The addresses the opener may hand to the system: scope values of
// "allow-default-urls", an entry that names no command.
constexpr std::string_view kOpenerDefaultUrls[] = {R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                   R"({"url":"http://*"})", R"({"url":"https://*"})"};

// A permission that carries scope values only. It lives apart from the command lists because
// deriving it from a command would also create a deny entry and an allowed command.
struct ScopeEntry {
  // Used verbatim as the entry's key, without the dashing that command names get, so it must be
  // spelled exactly as in the default group.
  std::string_view identifier;
  Names allowed_values;
};

// The source of one catalogue. Its views and spans point into the constant arrays above, which
// last for the whole program; build_catalogue copies them into owned strings.
struct CatalogueList {
  std::string_view name;
  // May be empty, as for "core", whose catalogue then has a default group and no entries.
  Names commands;
  // Either entries of the same catalogue ("allow-listen") or, for "core", references to groups of
  // other catalogues ("core:event:default").
  Names default_members;
  std::span<const ScopeEntry> scope_entries;
};

// Without this entry, "allow-default-urls" in the opener's default group would name something that
// is never built.
constexpr ScopeEntry kOpenerScopeEntries[] = {{"allow-default-urls", kOpenerDefaultUrls}};

// In ascending order of catalogue name, the order in which they are built.
constexpr CatalogueList kCatalogues[] = {
    {"autostart", kAutostartCommands, kAutostartDefault, {}},
    {"core", {}, kCoreDefault, {}},
    {"core:app", kAppCommands, kAppDefault, {}},
    {"core:event", kEventCommands, kEventDefault, {}},
    {"core:image", kImageCommands, kImageDefault, {}},
    {"core:menu", kMenuCommands, kMenuDefault, {}},
    {"core:path", kPathCommands, kPathDefault, {}},
    {"core:resources", kResourcesCommands, kResourcesDefault, {}},
    {"core:tray", kTrayCommands, kTrayDefault, {}},
    {"core:webview", kWebviewCommands, kWebviewDefault, {}},
    {"core:window", kWindowCommands, kWindowDefault, {}},
    {"opener", kOpenerCommands, kOpenerDefault, kOpenerScopeEntries},
};

// Gives the identifier form of a command: "set_badge_count" becomes "set-badge-count". A name
// without underscores comes back unchanged.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Builds one catalogue with two entries per command plus one per scope entry: the opener's three
// commands and single scope give 3 * 2 + 1 = 7.
PluginPermissions build_catalogue(const CatalogueList& list) {
  PluginPermissions out;
  // The members are copied as written and not compared with the entries built below, so a
  // misspelled one passes through this function unnoticed.
  out.default_group = PermissionGroup{"default", "", {list.default_members.begin(), list.default_members.end()}};
  for (std::string_view command : list.commands) {
    PermissionEntry allow;
    allow.identifier = "allow-" + dashed(command);
    // The command keeps its underscores here; only the identifier is dashed. For "is_enabled" the
    // entry "allow-is-enabled" allows "is_enabled", and its twin "deny-is-enabled" denies the same
    // name.
    allow.allowed_commands = {std::string(command)};
    PermissionEntry deny;
    deny.identifier = "deny-" + dashed(command);
    deny.denied_commands = {std::string(command)};
    // The key is copied from the entry's own identifier, so key and entry cannot disagree.
    out.entries.emplace(allow.identifier, std::move(allow));
    out.entries.emplace(deny.identifier, std::move(deny));
  }
  for (const ScopeEntry& s : list.scope_entries) {
    PermissionEntry entry;
    entry.identifier = std::string(s.identifier);
    // The values remain JSON text and are not parsed here. Both command lists of such an entry
    // stay empty, so it allows no command by itself.
    entry.allowed_scope = std::vector<std::string>(s.allowed_values.begin(), s.allowed_values.end());
    out.entries.emplace(entry.identifier, std::move(entry));
  }
  return out;
}

}  // namespace

// Produces twelve catalogues, built afresh on each call. The name used as key is also the prefix
// of a full reference: "core:window" and "allow-hide" together make "core:window:allow-hide".
Catalogues build_catalogues() {
  Catalogues out;
  for (const CatalogueList& list : kCatalogues) out.emplace(std::string(list.name), build_catalogue(list));
  return out;
}

// The one capability, shared by the main and the notify window, so a permission added to it
// reaches both.
const Capability& application_capability() {
  // Built on the first call and kept until the program ends, which lets build_capability_table
  // take a span over it. "core:default" reaches the nine core groups through kCoreDefault.
  static const Capability capability{
      {std::string(kMainWindow), std::string(kNotifyWindow)},
      {},
      {},
      {"core:default", "core:window:allow-hide", "opener:default", "autostart:default"},
  };
  return capability;
}

// The span has length one because there is a single capability object, not an array; a second
// capability would need real contiguous storage. An error from the resolution goes unchanged to
// build_application_config, which then returns no configuration.
Result<CapabilityTable> build_capability_table() {
  return resolve_capabilities(build_catalogues(), std::span(&application_capability(), 1));
}

}  // namespace velto::config
