// Lookups on the permission table, the request decision, and resolving a
// capability's permissions into grants and scopes.
#include "config/permissions.hpp"

#include <set>
#include <utility>

#include <fmt/core.h>

namespace velto::config {

// The page must fit first; after that a match on either the webview or the window label is enough.
// A grant with both lists empty fits no request.
bool CommandGrant::fits(std::string_view window, std::string_view webview, const RequestOrigin& origin) const {
  // The two flags are equal in exactly the mismatched cases: an address pattern with a local page,
  // or no pattern with a remote page.
  if (remote_url.has_value() == origin.local) return false;  // local and remote never fit each other
  if (remote_url && !remote_url->matches(origin.url)) return false;
  for (const GlobPattern& p : webviews)
    if (p.matches(webview)) return true;
  for (const GlobPattern& p : windows)
    if (p.matches(window)) return true;
  return false;
}

std::vector<const CommandGrant*> CapabilityTable::find_grants(std::string_view key, std::string_view window,
                                                              std::string_view webview,
                                                              const RequestOrigin& origin) const {
  // The pointers lead into the table's own lists, so they are valid only while the table lives and
  // its grants stay unchanged.
  std::vector<const CommandGrant*> out;
  // Only the key is looked up, not the windows or pages of the denying grant, so one denial closes
  // the command for every window and origin.
  if (denied.contains(key)) return out;  // a denial wins over any grant
  auto it = allowed.find(key);
  if (it == allowed.end()) return out;
  for (const CommandGrant& g : it->second)
    if (g.fits(window, webview, origin)) out.push_back(&g);
  return out;
}

// The name is the full catalogue name, such as "core:window", not the short name used in grant
// keys. The result points into the table and is null when no entry contributed a global scope.
const Scope* CapabilityTable::find_global_scope(std::string_view plugin) const {
  auto it = global_scopes.find(plugin);
  return it == global_scopes.end() ? nullptr : &it->second;
}

const Scope* CapabilityTable::find_command_scope(std::uint64_t number) const {
  auto it = command_scopes.find(number);
  return it == command_scopes.end() ? nullptr : &it->second;
}

const PluginPermissions* CapabilityTable::find_catalogue(std::string_view name) const {
  auto it = catalogues.find(name);
  return it == catalogues.end() ? nullptr : &it->second;
}

std::string_view short_plugin_name(std::string_view catalogue) {
  // "core:window" gives "window", while "opener" is returned as it is. The result is a view into
  // the argument, so it must not outlive that text.
  constexpr std::string_view kCore = "core:";
  return catalogue.starts_with(kCore) ? catalogue.substr(kCore.size()) : catalogue;
}

// For "core:window" and "hide" the key is "plugin:window|hide". Grants are stored under this form,
// so a request name has to be spelled the same way to find them.
std::string plugin_key(std::string_view catalogue, std::string_view command) {
  return fmt::format("{}{}|{}", kPluginPrefix, short_plugin_name(catalogue), command);
}

std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

Result<std::vector<const CommandGrant*>> decide_request(const CapabilityTable& table, std::string_view name,
                                                        std::string_view window, std::string_view webview,
                                                        const RequestOrigin& origin) {
  std::vector<const CommandGrant*> grants = table.find_grants(name, window, webview, origin);
  // An application command from a local page can pass with an empty list, so callers must test the
  // Result and not whether there are grants.
  if (grants.empty() && (name.starts_with(kPluginPrefix) || !origin.local || table.app_permissions))
    return fail(not_allowed_text(name));
  return grants;
}

namespace {

// Splits a qualified identifier at its last ":" into catalogue and identifier
// ("core:window:allow-hide" -> "core:window", "allow-hide").
Result<std::pair<std::string_view, std::string_view>> split_qualified(std::string_view id) {
  // The last colon is used because a catalogue name may contain one itself. An empty part on
  // either side is refused, so ":x" and "x:" both fail.
  const auto colon = id.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == id.size())
    return fail("permission `{}` is not qualified by its plug-in", id);
  return std::pair{id.substr(0, colon), id.substr(colon + 1)};
}

// Turns capabilities into grants in two steps: reach() expands identifiers into a flat list of
// entries, then grant() writes each entry to the table. One object serves all capabilities, so
// scope numbers stay unique across them.
class Resolver {
 public:
  Resolver(const Catalogues& catalogues, CapabilityTable& table) : catalogues_(catalogues), table_(table) {}

  Result<void> add(const Capability& capability) {
    std::vector<GlobPattern> windows, webviews;
    for (const std::string& w : capability.windows) {
      auto p = GlobPattern::compile(w);
      if (!p) return std::unexpected(p.error());
      windows.push_back(std::move(*p));
    }
    for (const std::string& w : capability.webviews) {
      auto p = GlobPattern::compile(w);
      if (!p) return std::unexpected(p.error());
      webviews.push_back(std::move(*p));
    }
    // One grant per page context: local, or one per remote address pattern.
    std::vector<std::optional<GlobPattern>> contexts;
    // The single empty context stands for local pages. A capability that lists remote addresses
    // gets no such context, so it grants nothing to local pages.
    if (capability.remote_urls.empty()) contexts.emplace_back();
    for (const std::string& u : capability.remote_urls) {
      auto p = GlobPattern::compile(u);
      if (!p) return std::unexpected(p.error());
      contexts.emplace_back(std::move(*p));
    }
    // Duplicates are dropped within one capability only. The next one may name the same entry for
    // other windows and needs grants of its own.
    reached_.clear();
    seen_.clear();
    for (const std::string& permission : capability.permissions) {
      auto parts = split_qualified(permission);
      if (!parts) return std::unexpected(parts.error());
      std::vector<std::string> path;
      if (auto ok = reach(parts->first, parts->second, path); !ok) return ok;
    }
    // Granting starts only after every permission has been expanded, so an unknown identifier
    // fails before this capability writes to the table.
    for (const auto& [catalogue, entry] : reached_) {
      if (auto ok = grant(catalogue, *entry, windows, webviews, contexts); !ok) return ok;
    }
    return {};
  }

 private:
  // Collects the entries that `identifier` of `catalogue` stands for.
  Result<void> reach(std::string_view catalogue_name, std::string_view identifier, std::vector<std::string>& path) {
    auto cat = catalogues_.find(catalogue_name);
    if (cat == catalogues_.end()) return fail("permission `{}:{}` names no plug-in", catalogue_name, identifier);
    const PluginPermissions& catalogue = cat->second;
    const PermissionGroup* group = nullptr;
    // Groups are looked up before entries, so a group hides an entry of the same name in its
    // catalogue.
    if (identifier == "default" && catalogue.default_group) {
      group = &*catalogue.default_group;
    } else if (auto g = catalogue.groups.find(identifier); g != catalogue.groups.end()) {
      group = &g->second;
    }
    if (group) {
      const std::string here = fmt::format("{}:{}", catalogue_name, identifier);
      // path holds only the groups now being expanded, from the outermost inwards. Meeting one
      // again is a cycle, while a group reached by two separate branches is fine.
      for (const std::string& p : path)
        if (p == here) return fail("permission group `{}` contains itself", here);
      path.push_back(here);
      for (const std::string& member : group->members) {
        Result<void> ok;
        // A bare member belongs to the catalogue of the group that lists it, which may differ from
        // the one the capability named.
        if (member.find(':') == std::string::npos) {
          ok = reach(catalogue_name, member, path);
        } else {
          auto parts = split_qualified(member);
          if (!parts) return std::unexpected(parts.error());
          ok = reach(parts->first, parts->second, path);
        }
        if (!ok) return ok;
      }
      path.pop_back();
      return {};
    }
    auto entry = catalogue.entries.find(identifier);
    if (entry == catalogue.entries.end()) return fail("permission `{}:{}` names nothing", catalogue_name, identifier);
    // An entry reached twice (through two groups) still grants once.
    const auto key = std::pair{std::string(catalogue_name), entry->first};
    // The stored pointer leads into a map node of the catalogues, which must not change before
    // grant() has used it.
    if (seen_.insert(key).second) reached_.emplace_back(cat->first, &entry->second);
    return {};
  }

  Result<void> grant(const std::string& catalogue, const PermissionEntry& entry, const std::vector<GlobPattern>& windows,
                     const std::vector<GlobPattern>& webviews, const std::vector<std::optional<GlobPattern>>& contexts) {
    const bool names_commands = !entry.allowed_commands.empty() || !entry.denied_commands.empty();
    const bool has_scope = entry.allowed_scope.has_value() || entry.denied_scope.has_value();
    std::optional<std::uint64_t> scope_number;
    if (has_scope) {
      Scope* scope = nullptr;
      if (names_commands) {
        // One number covers the whole entry, so all its commands and contexts share one scope.
        // Numbering starts at 0, so a missing scope has to be an empty optional rather than a
        // zero.
        scope_number = next_scope_++;
        scope = &table_.command_scopes[*scope_number];
      } else {
        // The scope is created on first use, and later entries of the same catalogue append to it.
        scope = &table_.global_scopes[catalogue];
      }
      if (entry.allowed_scope)
        scope->allowed.insert(scope->allowed.end(), entry.allowed_scope->begin(), entry.allowed_scope->end());
      if (entry.denied_scope)
        scope->denied.insert(scope->denied.end(), entry.denied_scope->begin(), entry.denied_scope->end());
    }
    // Each command gets one grant per context: two commands and three remote patterns give six
    // grants, each with its own copy of the window and webview patterns.
    auto add_to = [&](GrantMap& map, const std::vector<std::string>& commands) {
      for (const std::string& command : commands) {
        auto& list = map[plugin_key(catalogue, command)];
        for (const auto& context : contexts) list.push_back(CommandGrant{scope_number, windows, webviews, context});
      }
    };
    add_to(table_.allowed, entry.allowed_commands);
    add_to(table_.denied, entry.denied_commands);
    return {};
  }

  const Catalogues& catalogues_;
  CapabilityTable& table_;
  std::vector<std::pair<std::string, const PermissionEntry*>> reached_;  // in the order reached
  // Catalogue name and entry identifier together, since two catalogues may use the same
  // identifier.
  std::set<std::pair<std::string, std::string>> seen_;
  std::uint64_t next_scope_ = 0;
};

}  // namespace

Result<CapabilityTable> resolve_capabilities(Catalogues catalogues, std::span<const Capability> capabilities) {
  CapabilityTable table;
  // The catalogues move into the table before the resolver is built, because the resolver keeps a
  // reference to them and pointers to their entries.
  table.catalogues = std::move(catalogues);
  Resolver resolver(table.catalogues, table);
  // The first failure discards the whole table, so a caller never receives one that is partly
  // filled.
  for (const Capability& c : capabilities)
    if (auto ok = resolver.add(c); !ok) return std::unexpected(ok.error());
  return table;
}

}  // namespace velto::config
