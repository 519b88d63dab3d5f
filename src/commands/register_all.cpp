// Registration of every command family. Commands of the table that no family
// registers answer dispatch::not_available_text.
#include "commands/register_all.hpp"

#include "commands/account_bound.hpp"
#include "commands/families.hpp"

namespace velto::commands {

Result<void> register_all_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  // Each family, in any order.
  using Registrar = Result<void> (*)(dispatch::Dispatcher&, const app::BridgeState&);
  static constexpr Registrar kFamilies[] = {
      &register_credentials,
      &register_biometric,
      &register_offline_core_commands,
      &register_offline_message_commands,
      &register_offline_attachment_text_commands,
      &register_offline_reconcile_commands,
      &register_console_log,
      &register_tray,
      &register_notify_center,
      &register_imap_read_commands,
      &register_proxy,
      &register_groupware_session,
      &register_imap_account_commands,
      &register_imap_send_commands,
      &register_oauth,
  };
  for (Registrar family : kFamilies) {
    if (auto ok = family(dispatcher, state); !ok) return ok;
  }

  // Last: placeholders fill only the account-bound commands nobody registered.
  return register_pending_account_commands(dispatcher, state);
}

}  // namespace velto::commands
