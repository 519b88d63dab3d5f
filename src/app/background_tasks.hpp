// The start-up's background work: every stored account indexed in turn, each
// then watched on INBOX. Started by the setup step of the program and by the
// headless driver alike.
#pragma once

// A standard header before Asio's: its configuration looks for the standard
// library's aligned allocation, and a file that settled it otherwise would
// free coroutine frames with the wrong function.
#include <memory>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "mail/account_tasks.hpp"
#include "records/account.hpp"
#include "runtime/broadcast.hpp"

namespace velto::app {

// Copies every record of the account map under its read lock (released at
// once), then for each record in the map's order: indexes the account on an
// adapter of its own (index_mailbox, in the account's run, so that an update
// or removal stops it), logs "Indexed {} messages for {}" or "Index failed
// for {}: {}" and "IDLE on INBOX for {}" under "BRIDGE" (the record's name),
// and starts idle_watch_task; then the next account, with no pause. An
// account updated or removed while it is being indexed is passed over
// without log lines (its update restarts the INBOX watcher itself).
asio::awaitable<void> account_start_task(mail::AccountTasks& tasks, SharedAccountMap account_map,
                                         runtime::BroadcastSender sender);

// The watcher of INBOX for a restored account, on an adapter built from its
// own copy of the record; ends when the account's run stops.
asio::awaitable<void> idle_watch_task(records::AccountConfig config, runtime::BroadcastSender sender,
                                      mail::TaskScope scope);

// Starts account_start_task as a task of the supervisor's process scope.
void start_account_start_task(mail::AccountTasks& tasks, const BridgeState& state);

}  // namespace velto::app
