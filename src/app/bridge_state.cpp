// The shared state and the account lookup every account-bound command uses.
#include "app/bridge_state.hpp"

namespace velto::app {

const AccountEntry* find_account(const AccountMap& map, std::string_view id) {
  auto it = map.find(std::string(id));
  return it == map.end() ? nullptr : &it->second;
}

AccountEntry* find_account(AccountMap& map, std::string_view id) {
  auto it = map.find(std::string(id));
  return it == map.end() ? nullptr : &it->second;
}

Result<const AccountEntry*> require_account(const AccountMap& map, std::string_view id) {
  if (const AccountEntry* entry = find_account(map, id)) return entry;
  return fail(kAccountNotFound);
}

Result<AccountEntry*> require_account(AccountMap& map, std::string_view id) {
  if (AccountEntry* entry = find_account(map, id)) return entry;
  return fail(kAccountNotFound);
}

BridgeState make_bridge_state(AccountMap map) {
  auto [sender, first_receiver] = runtime::make_broadcast(kEventChannelCapacity);
  (void)first_receiver;  // dropped at the end of this scope: no receiver until setup subscribes
  return BridgeState{std::make_shared<runtime::RwLock<AccountMap>>(std::move(map)), std::move(sender)};
}

}  // namespace velto::app
