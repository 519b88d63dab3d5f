// The opener's URL scope check.
#include "config/opener_scope.hpp"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/glob.hpp"

namespace velto::config {
namespace {

bool value_matches(const std::string& value_json, std::string_view url, std::optional<std::string_view> with) {
  if (with) return false;  // no value names a program
  // With exceptions turned off, a text that is not JSON parses to a discarded value, which is not
  // an object and so matches nothing.
  const nlohmann::json value = nlohmann::json::parse(value_json, nullptr, false);
  if (!value.is_object()) return false;
  auto member = value.find("url");
  if (member == value.end() || !member->is_string()) return false;
  auto pattern = GlobPattern::compile(member->get_ref<const std::string&>());
  return pattern && pattern->matches(url);
}

}  // namespace

Result<void> check_open_url(const CapabilityTable& table, std::span<const CommandGrant* const> grants,
                            std::string_view url, std::optional<std::string_view> with) {
  // A grant's scope number is a key into this table's command scopes, so the grants must come from
  // the same table. Grants without a number add nothing.
  std::vector<const Scope*> scopes;
  if (const Scope* global = table.find_global_scope(kOpenerCatalogue)) scopes.push_back(global);
  for (const CommandGrant* g : grants)
    if (g->scope_number)
      if (const Scope* s = table.find_command_scope(*g->scope_number)) scopes.push_back(s);

  // Both flags are gathered over all scopes before the decision, so a denial in one scope
  // overrides an allowance in another, whatever their order. With no scopes at all, allowed stays
  // false and the address is refused.
  bool denied = false, allowed = false;
  for (const Scope* s : scopes) {
    for (const std::string& v : s->denied) denied = denied || value_matches(v, url, with);
    for (const std::string& v : s->allowed) allowed = allowed || value_matches(v, url, with);
  }
  if (!denied && allowed) return {};
  if (with) return fail("Not allowed to open url {} with {}", url, *with);
  return fail("Not allowed to open url {}", url);
}

}  // namespace velto::config
