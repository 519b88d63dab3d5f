// The catalogues and the resolved table of the application, checked against
// figures and key lists written out here rather than derived from the lists
// the program builds them from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/catalogues.hpp"

namespace {

using velto::config::CapabilityTable;
using velto::config::PermissionEntry;

// Builds the application's capability table once and checks it from two sides: the catalogues with
// their entries and groups, and the resolved keys with their grants and scopes. The tests share
// one table, built on first use; a failed build throws, because an ASSERT cannot stand in a
// function that returns a value. Only the last test goes through the whole application
// configuration, where it expects the same totals. The expected figures are literals, so a change
// to the granted permissions has to be repeated here.
const CapabilityTable& table() {
  // An exception leaves the static uninitialised, so the next test that calls this tries the build
  // again.
  static const CapabilityTable t = [] {
    auto built = velto::config::build_capability_table();
    if (!built) throw std::runtime_error(built.error().message);
    return std::move(*built);
  }();
  return t;
}

TEST(Catalogues, TwelveCataloguesWithTheirEntryCounts) {
  // Entries come in allow and deny pairs, so 156 for core:window means 78 commands. The odd 7 of
  // opener is three pairs and one entry that carries only a scope. The catalogue core has no
  // entries, just a group that points to other catalogues.
  const std::vector<std::pair<std::string, std::size_t>> want = {
      {"autostart", 6},     {"core", 0},           {"core:app", 30},       {"core:event", 8},
      {"core:image", 10},   {"core:menu", 44},     {"core:path", 16},      {"core:resources", 2},
      {"core:tray", 24},    {"core:webview", 36},  {"core:window", 156},   {"opener", 7},
  };
  std::vector<std::pair<std::string, std::size_t>> got;
  for (const auto& [name, catalogue] : table().catalogues) got.emplace_back(name, catalogue.entries.size());
  // Compared by position, so the expected list must follow the table's iteration order, ascending
  // by name.
  EXPECT_EQ(got, want);
  for (const auto& [name, catalogue] : table().catalogues) {
    EXPECT_TRUE(catalogue.groups.empty()) << name;
    EXPECT_FALSE(catalogue.global_scope_schema.has_value()) << name;
    // ASSERT, because the next two lines dereference the group.
    ASSERT_TRUE(catalogue.default_group.has_value()) << name;
    EXPECT_EQ(catalogue.default_group->identifier, "default") << name;
    EXPECT_EQ(catalogue.default_group->description, "") << name;
  }
}

TEST(Catalogues, DefaultGroupsKeepTheirListedOrder) {
  // The members of core are qualified by their plug-in since they lie in other catalogues; the
  // bare names of the other groups refer to their own catalogue.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"autostart", {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"core:resources", {"allow-close"}},
  };
  for (const auto& [name, members] : cases) {
    const auto* catalogue = table().find_catalogue(name);
    // An unknown name gives a null pointer, so this has to hold before the members are read.
    ASSERT_NE(catalogue, nullptr) << name;
    EXPECT_EQ(catalogue->default_group->members, members) << name;
  }
  // The window plug-in's group: 28 reading commands and the internal toggle.
  const auto& window = table().find_catalogue("core:window")->default_group->members;
  // ASSERT, because index 17 is read below.
  ASSERT_EQ(window.size(), 28u);
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window[17], "allow-title");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(table().find_catalogue("core:menu")->default_group->members.size(), 22u);
  EXPECT_EQ(table().find_catalogue("core:tray")->default_group->members.back(), "allow-set-show-menu-on-left-click");
}

// Turns a command name into the spelling used in identifiers: "set_as_app_menu" becomes
// "set-as-app-menu". The argument is a copy, so the caller's string stays as it was.
std::string dashed(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// An entry names exactly one command, and its identifier is "allow-" or "deny-" followed by that
// command with dashes for underscores. So "allow-remove-at" allows remove_at, and "deny-remove-at"
// must exist beside it and deny the same command.
TEST(Catalogues, EveryEntryFollowsThePairRule) {
  std::size_t pairs = 0;
  for (const auto& [name, catalogue] : table().catalogues) {
    for (const auto& [id, entry] : catalogue.entries) {
      // The identifier is held twice, as map key and inside the entry, and the two must agree.
      EXPECT_EQ(id, entry.identifier) << name;
      EXPECT_FALSE(entry.description || entry.platforms || entry.version) << name << " " << id;
      if (name == "opener" && id == "allow-default-urls") continue;  // the scope entry, below
      EXPECT_FALSE(entry.allowed_scope || entry.denied_scope) << name << " " << id;
      EXPECT_EQ(id.find('_'), std::string::npos) << name << " " << id;
      const bool allow = id.starts_with("allow-");
      // One of the prefixes must be there before the twin's name is formed, since that step cuts
      // off a fixed number of characters.
      ASSERT_TRUE(allow || id.starts_with("deny-")) << name << " " << id;
      const auto& named = allow ? entry.allowed_commands : entry.denied_commands;
      const auto& other = allow ? entry.denied_commands : entry.allowed_commands;
      // Guards the reads of named[0] below.
      ASSERT_EQ(named.size(), 1u) << name << " " << id;
      EXPECT_TRUE(other.empty()) << name << " " << id;
      // Commands hold no dash and identifiers no underscore, so the spelling change can be undone
      // without doubt.
      EXPECT_EQ(named[0].find('-'), std::string::npos) << name << " " << id;
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + dashed(named[0])) << name;
      // Its twin names the same command the other way.
      const std::string twin = (allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5);
      // "allow-" has six characters and "deny-" five, so "allow-emit-to" leaves "emit-to" and its
      // twin is "deny-emit-to".
      auto t = catalogue.entries.find(twin);
      ASSERT_NE(t, catalogue.entries.end()) << name << " " << twin;
      EXPECT_EQ(allow ? t->second.denied_commands : t->second.allowed_commands, named) << name << " " << twin;
      // Counted on the allow side only, otherwise each pair would count twice.
      if (allow) ++pairs;
    }
  }
  // The terms are the commands of each plug-in in table order, with core left out. They add up to
  // 169 pairs; doubled, plus the one scope entry, that makes the 339 entries counted in the first
  // test.
  EXPECT_EQ(pairs, 3u + 15 + 4 + 5 + 22 + 8 + 1 + 12 + 18 + 78 + 3);

  // This entry names no command and only adds addresses to the opener's scope, which is why it is
  // exempt from the pair rule and has no deny twin.
  const PermissionEntry& urls = table().find_catalogue("opener")->entries.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  EXPECT_FALSE(urls.denied_scope.has_value());
  EXPECT_FALSE(table().find_catalogue("opener")->entries.contains("deny-default-urls"));
}

TEST(Catalogues, LookAlikeIdentifiersNameNothing) {
  const auto& menu = table().find_catalogue("core:menu")->entries;
  // Removing an item and removing at a position are separate commands, so neither identifier may
  // resolve to the other.
  EXPECT_EQ(menu.at("allow-remove-at").allowed_commands, std::vector<std::string>{"remove_at"});
  EXPECT_EQ(menu.at("allow-remove").allowed_commands, std::vector<std::string>{"remove"});
  EXPECT_FALSE(menu.contains("allow-remove_at"));
  EXPECT_FALSE(menu.contains("allow-set-as-windows_menu-for-nsapp"));
  // "new" of two plug-ins, each under its own key.
  EXPECT_TRUE(table().allowed.contains("plugin:image|new"));
  EXPECT_TRUE(table().allowed.contains("plugin:menu|new"));
  // Resolved keys use the command's spelling with underscores; the dashed form exists in
  // identifiers only.
  EXPECT_FALSE(table().allowed.contains("plugin:menu|remove-at"));
}

// The 98 keys both windows may call, as the window capability table lists
// them, in ascending byte order.
const std::vector<std::string> kAllowedKeys = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|hide",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|theme", "plugin:window|title",
};

TEST(CapabilityTable, AllowsExactlyTheListedKeysToBothWindows) {
  // By plug-in the keys number 8 for app, 3 autostart, 4 event, 5 image, 22 menu, 2 opener, 8
  // path, 1 resources, 12 tray, 4 webview and 29 window. The opener's group has three members but
  // gives two keys, because its scope entry names no command.
  ASSERT_EQ(kAllowedKeys.size(), 98u);
  std::vector<std::string> got;
  for (const auto& [key, grants] : table().allowed) {
    got.push_back(key);
    // A single grant covers both windows; a second one would mean that the key was granted twice
    // over.
    ASSERT_EQ(grants.size(), 1u) << key;
    const auto& g = grants[0];
    ASSERT_EQ(g.windows.size(), 2u) << key;
    EXPECT_EQ(g.windows[0].text(), "main") << key;
    EXPECT_EQ(g.windows[1].text(), "notify_center") << key;
    // With no webview label and no remote address, the grant holds for these windows showing a
    // local page. The missing scope number says that no command scope is attached.
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_FALSE(g.remote_url.has_value()) << key;
    EXPECT_FALSE(g.scope_number.has_value()) << key;
  }
  // Keys are collected in iteration order, so a missing, extra or misplaced key fails here.
  EXPECT_EQ(got, kAllowedKeys);
}

TEST(CapabilityTable, NothingDeniedAndOnlyTheOpenerScope) {
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  // While this is false, the application's own commands need no grant on a local page.
  EXPECT_FALSE(table().app_permissions);
  ASSERT_EQ(table().global_scopes.size(), 1u);
  const auto* opener = table().find_global_scope("opener");
  ASSERT_NE(opener, nullptr);
  // These come from allow-default-urls. A scope on an entry without commands applies to the whole
  // plug-in, so it appears here and not among the command scopes. The strings are compared
  // character for character and in order.
  EXPECT_EQ(opener->allowed, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                       R"({"url":"http://*"})", R"({"url":"https://*"})"}));
  EXPECT_TRUE(opener->denied.empty());
  // Lookups of a plug-in without a scope, an unused scope number and an unknown catalogue give
  // null, so callers have to test the pointer.
  EXPECT_EQ(table().find_global_scope("core:window"), nullptr);
  EXPECT_EQ(table().find_command_scope(0), nullptr);
  EXPECT_EQ(table().find_catalogue("core:nothing"), nullptr);
}

TEST(CapabilityTable, IsPartOfTheApplicationConfiguration) {
  auto c = velto::config::build_application_config(nullptr);
  ASSERT_TRUE(c.has_value());
  // The same totals as in the tests above, now read from the complete configuration.
  EXPECT_EQ(c->permissions.allowed.size(), 98u);
  EXPECT_EQ(c->permissions.catalogues.size(), 12u);
}

}  // namespace
