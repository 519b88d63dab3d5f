// The registrars of the command families, one per file in this folder. Each
// registers its commands' handlers and fails on a name or run-mode mistake.
#pragma once

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"

namespace velto::commands {

// Add a family's registrar here and call it from register_all_commands:
//   [[nodiscard]] Result<void> register_<family>(dispatch::Dispatcher&, const app::BridgeState&);

// store_credential, get_credential, delete_credential
[[nodiscard]] Result<void> register_credentials(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
// verify_user_presence
[[nodiscard]] Result<void> register_biometric(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
// The offline store core (root and user, blobs, outbox, inventory).
[[nodiscard]] Result<void> register_offline_core_commands(dispatch::Dispatcher& dispatcher,
                                                          const app::BridgeState& state);
// The offline message store (bodies, search, eviction, attachments, backfill, module items, files).
[[nodiscard]] Result<void> register_offline_message_commands(dispatch::Dispatcher& dispatcher,
                                                             const app::BridgeState& state);
// extract_attachment_text and the attachment text batch, progress, searches and reset.
[[nodiscard]] Result<void> register_offline_attachment_text_commands(dispatch::Dispatcher& dispatcher,
                                                                     const app::BridgeState& state);
// offline_bodies_reconcile_imap
[[nodiscard]] Result<void> register_offline_reconcile_commands(dispatch::Dispatcher& dispatcher,
                                                               const app::BridgeState& state);
// js_log, console_log_append, console_log_path
[[nodiscard]] Result<void> register_console_log(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
// The tray, the main window's commands and the simulated-offline switch.
[[nodiscard]] Result<void> register_tray(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
// The notification centre's window, queue and push.
[[nodiscard]] Result<void> register_notify_center(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
// imap_get_message, imap_get_attachment, imap_get_attachments_batch
[[nodiscard]] Result<void> register_imap_read_commands(dispatch::Dispatcher& dispatcher,
                                                       const app::BridgeState& state);
// proxy_fetch, proxy_fetch_status, proxy_fetch_base64
[[nodiscard]] Result<void> register_proxy(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
// The groupware server's web session: jov_http_login_sid, jov_fetch_and_parse_rfc822
[[nodiscard]] Result<void> register_groupware_session(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);
// imap_send_message, imap_save_draft
[[nodiscard]] Result<void> register_imap_send_commands(dispatch::Dispatcher& dispatcher,
                                                       const app::BridgeState& state);
// oauth_start, oauth_complete, oauth_refresh
[[nodiscard]] Result<void> register_oauth(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

// imap_list_accounts, imap_add_account, imap_update_account, imap_remove_account
[[nodiscard]] Result<void> register_imap_account_commands(dispatch::Dispatcher& dispatcher,
                                                          const app::BridgeState& state);

}  // namespace velto::commands
