// The permission table of the shell's built-in plug-ins: the catalogues of
// permissions each plug-in offers, the grants resolved from the application's
// capability for its windows, the scopes, and the decision taken on every
// request a page sends. Constant once built; any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/glob.hpp"

namespace velto::config {

// One permission of a catalogue.
struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  // Scope values, each one compact JSON text; their meaning belongs to the
  // plug-in that reads them.
  std::optional<std::vector<std::string>> allowed_scope;
  std::optional<std::vector<std::string>> denied_scope;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint32_t> version;
};

// A named set of permissions. A member is a bare identifier of the same
// catalogue ("allow-enable") or a qualified one of another ("core:path:default").
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

// The catalogue of one plug-in.
struct PluginPermissions {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry, std::less<>> entries;
  std::map<std::string, PermissionGroup, std::less<>> groups;
  std::optional<std::string> global_scope_schema;  // JSON text
};

// Where a request's page comes from: the application's own embedded
// front-end, or a page at some other address.
struct RequestOrigin {
  bool local = true;
  std::string url;  // the page's address when remote

  static RequestOrigin own_page() { return {}; }
  static RequestOrigin remote(std::string address) { return {false, std::move(address)}; }
};

// One resolved permission of one command for a set of windows.
struct CommandGrant {
  std::optional<std::uint64_t> scope_number;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  // Absent: local pages only. Present: remote pages whose address matches.
  std::optional<GlobPattern> remote_url;

  bool fits(std::string_view window, std::string_view webview, const RequestOrigin& origin) const;
};

struct Scope {
  std::vector<std::string> allowed;  // JSON texts
  std::vector<std::string> denied;
};

using Catalogues = std::map<std::string, PluginPermissions, std::less<>>;
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CapabilityTable {
  Catalogues catalogues;
  GrantMap allowed;  // by key, "plugin:<short name>|<command>"
  GrantMap denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by catalogue name
  // Whether the application declares permissions for its own commands; when
  // set, those too need a grant.
  bool app_permissions = false;

  // The grants under `key` that fit the requesting window, webview and page,
  // in list order; empty when the key is denied, has no grant, or none fits.
  std::vector<const CommandGrant*> find_grants(std::string_view key, std::string_view window,
                                               std::string_view webview, const RequestOrigin& origin) const;
  const Scope* find_global_scope(std::string_view plugin) const;
  const Scope* find_command_scope(std::uint64_t number) const;
  const PluginPermissions* find_catalogue(std::string_view name) const;
};

// The prefix of every built-in operation's request name.
inline constexpr std::string_view kPluginPrefix = "plugin:";

// "plugin:<short name>|<command>". A catalogue named "core:x" has the short
// name "x"; any other catalogue's short name is its name.
std::string plugin_key(std::string_view catalogue, std::string_view command);
std::string_view short_plugin_name(std::string_view catalogue);

// The text of a refused request.
std::string not_allowed_text(std::string_view name);

// The decision on one request named `name` from `window` (and its `webview`)
// showing a page of `origin`: the grants that let a built-in operation run,
// or "Command {name} not allowed by ACL". An application command (a name
// without the plug-in prefix) needs no grant from a local page unless the
// table declares application permissions; a remote page needs a grant for
// anything.
Result<std::vector<const CommandGrant*>> decide_request(const CapabilityTable& table, std::string_view name,
                                                        std::string_view window, std::string_view webview,
                                                        const RequestOrigin& origin);

// What a set of windows may call: label patterns, pages, and qualified
// permission identifiers ("core:default", "core:window:allow-hide").
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // Empty: local pages only. Otherwise the address patterns of remote pages.
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// Resolves `capabilities` against `catalogues` into a table: a group stands
// for its members, recursively; each command an entry reached this way allows
// (or denies) gives one grant under its key; the scope values of an entry that
// names no command go to its plug-in's global scope, those of an entry that
// names commands to a numbered command scope carried by its grants. Fails for
// an identifier that names nothing, a group that contains itself, or a
// pattern that does not compile.
Result<CapabilityTable> resolve_capabilities(Catalogues catalogues, std::span<const Capability> capabilities);

}  // namespace velto::config
