// The background work of one account, started when it is added or restored and
// retired when its settings change or it is removed: indexing, the choice of
// mailboxes to watch and their IDLE watchers, all under the supervisor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/response.hpp"
#include "mail/account_tasks.hpp"
#include "records/account.hpp"
#include "runtime/broadcast.hpp"

namespace velto::mail {

// The mailboxes to watch from a LIST reply: INBOX first (when listed), then
// the other selectable mailboxes in the server's order, at most
// kMaxWatchersPerAccount in all. A mailbox marked \Noselect (or \NonExistent,
// which implies it, RFC 5258 section 3.4) is left out; names stay as the
// server sent them.
std::vector<std::string> choose_watched_mailboxes(const std::vector<imap::ListData>& listed);

// Runs the IDLE watcher for `mailbox` of the account on an adapter built from
// its own copy of the record, until `scope` stops.
asio::awaitable<void> mailbox_idle_task(records::AccountConfig config, std::string mailbox,
                                        runtime::BroadcastSender sender, TaskScope scope);

// Starts a watcher task for `mailbox` in `scope`'s run when the run has a
// free watcher place for it (AccountTasks::claim_watch). False otherwise.
bool start_watcher(AccountTasks& tasks, const TaskScope& scope, const records::AccountConfig& config,
                   const std::string& mailbox, const runtime::BroadcastSender& sender);

// The newly added account's task, started in the account's run: indexes the
// account (its outcome is dropped), lists its mailboxes under the operation
// runner and starts a watcher for each chosen one (INBOX alone when the
// listing fails). INBOX's place is taken first, so an update that stops this
// task early still restarts a watcher on INBOX. Spawned, not awaited.
void start_account_added_task(AccountTasks& tasks, records::AccountConfig config, runtime::BroadcastSender sender);

// Stops the account's tasks and retires its session pool. With `replacement`
// (an update), watchers are started again on the mailboxes the stopped run
// watched, with the new record; without it (a removal), the account's cache is
// also closed, so nothing writes it any more.
asio::awaitable<void> retire_account(AccountTasks& tasks, std::string account_id,
                                     std::optional<records::AccountConfig> replacement,
                                     runtime::BroadcastSender sender);

// Deletes the account's cache database (with the journal files SQLite keeps
// beside it in WAL mode) from the IMAP cache folder. Only for an id that may
// name a file there (is_cache_account_id); a file that is missing is no
// failure. Blocks.
Result<void> remove_account_cache(std::string_view account_id);

}  // namespace velto::mail
