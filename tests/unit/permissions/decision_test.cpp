// The decision on a request against the application's table, and the
// resolver's rules on small catalogues of the tests' own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/catalogues.hpp"
#include "config/permissions.hpp"

namespace {

using velto::config::Capability;
using velto::config::CapabilityTable;
using velto::config::Catalogues;
using velto::config::decide_request;
using velto::config::PermissionEntry;
using velto::config::PluginPermissions;
using velto::config::RequestOrigin;

// Puts requests to the application's table and checks the answer with its exact refusal text, then
// runs the resolver on a small hand-made catalogue that shows its rules one by one. Both halves
// follow the same path: permissions named by a capability lead through groups to commands, the
// commands become keys with grants, and a request is matched by key, label and page origin. This
// table is built on the first call and shared by the Decision tests, so it is const. The Resolver
// tests build their own tables, and one of them changes its table.
const CapabilityTable& app_table() {
  static const CapabilityTable t = *velto::config::build_capability_table();
  return t;
}

constexpr const char* kRemote = "https://example.org/index.html";

struct DecisionCase {
  const char* name;
  const char* window;
  const char* page;  // nullptr: our own page
  bool allowed;
};

// A name that starts with exactly "plugin:" needs a grant under its full key, so a malformed one
// like "plugin:window-hide" is refused. Any other name counts as an application command, which
// passes from a local page whatever the window's label is.
TEST(Decision, WindowsPagesAndKeys) {
  const DecisionCase cases[] = {
      // Both windows, exactly by label.
      {"plugin:autostart|is_enabled", "main", nullptr, true},
      {"plugin:autostart|is_enabled", "notify_center", nullptr, true},
      {"plugin:autostart|is_enabled", "Main", nullptr, false},
      {"plugin:autostart|is_enabled", "settings", nullptr, false},
      {"plugin:autostart|is_enabled", "", nullptr, false},
      {"plugin:tray|set_tooltip", "notify_center", nullptr, true},
      {"plugin:window|is_visible", "main", nullptr, true},
      {"plugin:window|hide", "main", nullptr, true},
      {"plugin:window|hide", "notify_center", nullptr, true},
      // Only local pages.
      {"plugin:autostart|is_enabled", "main", kRemote, false},
      {"plugin:window|hide", "main", "velto://app.evil/index.html", false},
      // Window commands that change a window, except hide.
      {"plugin:window|show", "main", nullptr, false},
      {"plugin:window|show", "notify_center", nullptr, false},
      {"plugin:window|close", "main", nullptr, false},
      {"plugin:window|destroy", "notify_center", nullptr, false},
      {"plugin:window|set_title", "main", nullptr, false},
      {"plugin:window|internal_toggle_maximize", "main", nullptr, true},
      {"plugin:window|toggle_maximize", "main", nullptr, false},
      // The opener: its default group, not open_path.
      {"plugin:opener|open_url", "main", nullptr, true},
      {"plugin:opener|reveal_item_in_dir", "notify_center", nullptr, true},
      {"plugin:opener|open_path", "main", nullptr, false},
      {"plugin:opener|open_path", "notify_center", nullptr, false},
      // Webviews: four reading commands only.
      {"plugin:webview|webview_size", "main", nullptr, true},
      {"plugin:webview|create_webview_window", "main", nullptr, false},
      {"plugin:webview|set_webview_size", "notify_center", nullptr, false},
      // App commands outside the default group, and a name of no plug-in.
      {"plugin:app|toolkit_version", "main", nullptr, true},
      {"plugin:app|app_hide", "main", nullptr, false},
      {"plugin:autostart|toggle", "main", nullptr, false},
      // Keys in another letter case, or off by a character.
      {"plugin:Window|hide", "main", nullptr, false},
      {"plugin:window|Hide", "main", nullptr, false},
      {"plugin:window|hide ", "main", nullptr, false},
      {"plugin:window-hide", "main", nullptr, false},
      {"plugin:", "main", nullptr, false},
      // Application commands: any label's local page, no remote page.
      {"imap_list_accounts", "main", nullptr, true},
      {"imap_list_accounts", "notify_center", nullptr, true},
      {"imap_list_accounts", "some_other_window", nullptr, true},
      {"imap_list_accounts", "main", kRemote, false},
      {"imap_list_accounts", "main", "", false},
      // Not the plug-in prefix, so an application name (the dispatcher will
      // not know it).
      {"PLUGIN:window|hide", "main", nullptr, true},
  };
  for (const auto& c : cases) {
    // Only a null page means our own page. An empty string is still a remote address, which is why
    // the case with "" is refused.
    const RequestOrigin origin = c.page ? RequestOrigin::remote(c.page) : RequestOrigin::own_page();
    // The label is passed both as window and as webview.
    auto got = decide_request(app_table(), c.name, c.window, c.window, origin);
    const std::string label = std::string(c.name) + " from " + c.window + (c.page ? " (remote)" : "");
    if (c.allowed) {
      EXPECT_TRUE(got.has_value()) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      // The text is the same for an unknown command, a wrong window and a remote page, so it does
      // not tell which rule refused the request.
      EXPECT_EQ(got.error().message, "Command " + std::string(c.name) + " not allowed by ACL") << label;
    }
  }
}

TEST(Decision, GrantedKeysCarryTheirGrantAndApplicationCommandsNone) {
  auto granted = decide_request(app_table(), "plugin:opener|open_url", "main", "main", RequestOrigin::own_page());
  ASSERT_TRUE(granted.has_value());
  ASSERT_EQ(granted->size(), 1u);
  // The result points into the table instead of copying the grant, so it must not be used after
  // the table is gone.
  EXPECT_EQ(granted->front(), &app_table().allowed.at("plugin:opener|open_url").front());
  auto app = decide_request(app_table(), "imap_list_accounts", "main", "main", RequestOrigin::own_page());
  ASSERT_TRUE(app.has_value());
  // Allowed with an empty list: a refusal is the error value, never the empty list. For
  // find_grants, below, empty does mean that nothing was granted.
  EXPECT_TRUE(app->empty());
}

// A catalogue "demo" with the commands a, b and c, and one of its own groups.
Catalogues demo_catalogues() {
  Catalogues out;
  PluginPermissions demo;
  // Makes six entries, an allow and a deny for each command, as in the real catalogues.
  for (std::string c : {"a", "b", "c"}) {
    PermissionEntry allow;
    allow.identifier = "allow-" + c;
    allow.allowed_commands = {c};
    PermissionEntry deny;
    deny.identifier = "deny-" + c;
    deny.denied_commands = {c};
    demo.entries.emplace(allow.identifier, allow);
    demo.entries.emplace(deny.identifier, deny);
  }
  // A scope together with a command becomes a command scope, which the grant refers to by number.
  PermissionEntry scoped;
  scoped.identifier = "allow-c-scoped";
  scoped.allowed_commands = {"c"};
  scoped.allowed_scope = std::vector<std::string>{R"({"url":"https://*"})"};
  demo.entries.emplace(scoped.identifier, scoped);
  // A scope without any command becomes the plug-in's global scope.
  PermissionEntry global;
  global.identifier = "allow-global";
  global.allowed_scope = std::vector<std::string>{R"({"url":"tel:*"})"};
  demo.entries.emplace(global.identifier, global);
  demo.default_group = velto::config::PermissionGroup{"default", "", {"allow-a", "allow-b"}};
  // Reaches a and b twice each, through the default group and directly, and mixes bare names with
  // a qualified one. The resolver must not turn this into double grants.
  demo.groups.emplace("both", velto::config::PermissionGroup{"both", "", {"default", "allow-b", "demo:allow-a"}});
  out.emplace("demo", std::move(demo));
  PluginPermissions core;
  // A group may point to a group of another plug-in, so core:default leads through demo:both to
  // demo's commands.
  core.default_group = velto::config::PermissionGroup{"default", "", {"demo:both"}};
  out.emplace("core", std::move(core));
  return out;
}

TEST(Resolver, GroupsDenialsScopesAndContexts) {
  // The lists are windows, webviews, remote addresses and permissions, in that order. The first
  // capability has no remote address and so serves local pages; the second serves only remote
  // pages that match its pattern.
  const Capability caps[] = {
      {{"win-*"}, {}, {}, {"core:default", "demo:deny-b", "demo:allow-c-scoped", "demo:allow-global"}},
      {{"main"}, {"panel"}, {"https://example.org/*"}, {"demo:allow-a"}},
  };
  auto table = velto::config::resolve_capabilities(demo_catalogues(), caps);
  ASSERT_TRUE(table.has_value()) << table.error().message;
  // Reached twice through the groups, granted once for the first capability;
  // the second capability adds its own remote grant.
  ASSERT_EQ(table->allowed.at("plugin:demo|a").size(), 2u);
  EXPECT_FALSE(table->allowed.at("plugin:demo|a")[0].remote_url.has_value());
  EXPECT_EQ(table->allowed.at("plugin:demo|a")[1].remote_url->text(), "https://example.org/*");
  // The grant for b stays in the table although b is also denied; the denial is weighed when a
  // request is looked up.
  EXPECT_EQ(table->allowed.at("plugin:demo|b").size(), 1u);
  EXPECT_TRUE(table->denied.contains("plugin:demo|b"));
  // Scope numbers start at 0, so zero is a real scope, and only an empty optional means none.
  EXPECT_EQ(table->allowed.at("plugin:demo|c").front().scope_number, std::optional<std::uint64_t>(0));
  ASSERT_NE(table->find_command_scope(0), nullptr);
  EXPECT_EQ(table->find_command_scope(0)->allowed, std::vector<std::string>{R"({"url":"https://*"})"});
  ASSERT_NE(table->find_global_scope("demo"), nullptr);
  EXPECT_EQ(table->find_global_scope("demo")->allowed, std::vector<std::string>{R"({"url":"tel:*"})"});

  const auto local = RequestOrigin::own_page();
  // A denial wins over the grant.
  EXPECT_TRUE(table->find_grants("plugin:demo|b", "win-1", "win-1", local).empty());
  // "win-1" matches "win-*", and the remote grant of the second capability does not count for a
  // local page.
  EXPECT_EQ(table->find_grants("plugin:demo|a", "win-1", "win-1", local).size(), 1u);
  // The pattern includes the dash, so "win" alone does not match.
  EXPECT_TRUE(table->find_grants("plugin:demo|a", "win", "win", local).empty());
  // The remote grant: its address pattern, and a webview label is enough.
  EXPECT_TRUE(table->find_grants("plugin:demo|a", "main", "main", local).empty());
  EXPECT_EQ(table->find_grants("plugin:demo|a", "main", "main", RequestOrigin::remote("https://example.org/x")).size(),
            1u);
  // The window "other" matches nothing and the webview "panel" does. The star also matches the
  // empty rest after the slash.
  EXPECT_EQ(table->find_grants("plugin:demo|a", "other", "panel", RequestOrigin::remote("https://example.org/")).size(),
            1u);
  // The label fits but the host does not.
  EXPECT_TRUE(table->find_grants("plugin:demo|a", "main", "main", RequestOrigin::remote("https://example.com/")).empty());
  // The address fits the second capability and the label the first. Label and origin must match
  // within the same capability, so nothing is granted.
  EXPECT_TRUE(table->find_grants("plugin:demo|a", "win-1", "win-1", RequestOrigin::remote("https://example.org/x"))
                  .empty());
  // With application permissions declared, an ungranted own command is refused too.
  EXPECT_TRUE(decide_request(*table, "js_log", "win-1", "win-1", local).has_value());
  // The command has no plug-in prefix, so it passed without a grant until this flag was set.
  table->app_permissions = true;
  EXPECT_FALSE(decide_request(*table, "js_log", "win-1", "win-1", local).has_value());
}

TEST(Resolver, RefusesWhatNamesNothing) {
  // Resolving fails as a whole at a name it cannot place. Spelling counts, so allow_a is not
  // allow-a. A bare "default" works inside a group, which has a catalogue of its own, but not in a
  // capability. Window patterns are parsed here too, before any request arrives.
  const std::vector<std::pair<Capability, std::string>> cases = {
      {{{"main"}, {}, {}, {"core:allow-a"}}, "permission `core:allow-a` names nothing"},
      {{{"main"}, {}, {}, {"demo:allow_a"}}, "permission `demo:allow_a` names nothing"},
      {{{"main"}, {}, {}, {"nothing:default"}}, "permission `nothing:default` names no plug-in"},
      {{{"main"}, {}, {}, {"default"}}, "permission `default` is not qualified by its plug-in"},
      {{{"ma[in"}, {}, {}, {"demo:default"}}, "invalid glob pattern `ma[in`: a set `[` is not closed"},
  };
  for (const auto& [capability, error] : cases) {
    // Views the single capability as a span of length one without copying it.
    auto table = velto::config::resolve_capabilities(demo_catalogues(), std::span(&capability, 1));
    ASSERT_FALSE(table.has_value()) << error;
    EXPECT_EQ(table.error().message, error);
  }
  // A group that reaches itself is refused rather than followed forever.
  Catalogues looped = demo_catalogues();
  // Closes a ring: core:default leads to demo:both, which now leads back to core:default.
  looped.at("demo").groups.at("both").members.push_back("core:default");
  const Capability cap{{"main"}, {}, {}, {"core:default"}};
  auto table = velto::config::resolve_capabilities(std::move(looped), std::span(&cap, 1));
  ASSERT_FALSE(table.has_value());
  // The error names the group at which the ring closes, here the one the capability started from.
  EXPECT_EQ(table.error().message, "permission group `core:default` contains itself");
}

}  // namespace
