// An account's background work: the added account's task, watcher tasks and
// the retirement after an update or removal.
#include "mail/account_background.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/cache_dir.hpp"
#include "mail/idle_watcher.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "mail/imap_runner.hpp"
#include "mail/indexing.hpp"
#include "mail/mailbox_listing.hpp"

namespace velto::mail {
namespace {

// Attribute names are compared without regard to case, so "\NOSELECT" excludes a mailbox too; one
// with no attributes counts as selectable.
bool selectable(const imap::ListData& l) {
  for (const std::string& a : l.attributes) {
    if (ascii_iequals(a, "\\Noselect") || ascii_iequals(a, "\\NonExistent")) return false;
  }
  return true;
}

// The body runs after the caller's arguments may be gone, so the closure owns them. It isn't
// mutable: each run copies config, mailbox and sender into the coroutine's by-value parameters,
// and only the scope is moved on.
AccountTasks::Body watcher_body(records::AccountConfig config, std::string mailbox, runtime::BroadcastSender sender) {
  return [config = std::move(config), mailbox = std::move(mailbox), sender = std::move(sender)](TaskScope scope) {
    return mailbox_idle_task(config, mailbox, sender, std::move(scope));
  };
}

asio::awaitable<void> account_added_task(AccountTasks& tasks, records::AccountConfig config,
                                         runtime::BroadcastSender sender, TaskScope scope) {
  const ImapAdapter adapter = new_imap_adapter(config);
  // The result is dropped on purpose: watchers are still set up when indexing fails.
  auto indexing = index_mailbox(adapter, scope);
  (void)co_await std::move(indexing);
  // The account may be retired during an await, so the scope is checked after each one before more
  // work starts.
  if (scope.stopping()) co_return;

  ImapSteps<std::vector<imap::ListData>> steps = &list_all_mailboxes;
  auto listing = run_imap_operation<std::vector<imap::ListData>>(adapter, std::move(steps));
  auto listed = co_await std::move(listing);
  if (scope.stopping()) co_return;
  // A failed listing still leaves INBOX watched; other mailboxes then get no watcher from this
  // task.
  std::vector<std::string> watch = listed ? choose_watched_mailboxes(*listed) : std::vector<std::string>{"INBOX"};
  for (const std::string& mailbox : watch) {
    // INBOX's place was taken when the task began.
    if (is_inbox(mailbox)) {
      (void)tasks.spawn(scope, watcher_body(config, mailbox, sender));
    } else {
      (void)start_watcher(tasks, scope, config, mailbox, sender);
    }
  }
}

// `tasks` is captured by reference and must outlive the spawned task; config and sender are owned
// copies.
AccountTasks::Body added_body(AccountTasks& tasks, records::AccountConfig config, runtime::BroadcastSender sender) {
  return [&tasks, config = std::move(config), sender = std::move(sender)](TaskScope scope) {
    return account_added_task(tasks, config, sender, std::move(scope));
  };
}

}  // namespace

// INBOX gets its own first pass so that the cap can't push it out, wherever the server lists it.
// Listing Sent, INBOX, Sent and a \Noselect Archive gives INBOX, Sent, given a cap of at least
// two.
std::vector<std::string> choose_watched_mailboxes(const std::vector<imap::ListData>& listed) {
  std::vector<std::string> out;
  for (const imap::ListData& l : listed) {
    if (is_inbox(l.mailbox) && selectable(l)) {
      out.push_back(l.mailbox);
      break;
    }
  }
  for (const imap::ListData& l : listed) {
    // The cap counts INBOX, which is already in `out` if the first pass found it.
    if (out.size() >= kMaxWatchersPerAccount) break;
    if (is_inbox(l.mailbox) || !selectable(l)) continue;
    bool seen = false;
    // The comparison is exact, so names that differ only in case stay separate mailboxes.
    for (const std::string& m : out) seen = seen || m == l.mailbox;
    if (!seen) out.push_back(l.mailbox);
  }
  return out;
}

// Parameters are taken by value so that the coroutine frame keeps them across suspensions; the
// adapter likewise lives there until the watcher ends.
asio::awaitable<void> mailbox_idle_task(records::AccountConfig config, std::string mailbox,
                                        runtime::BroadcastSender sender, TaskScope scope) {
  const ImapAdapter adapter = new_imap_adapter(config);
  auto watching = idle_watcher(config.id, std::move(mailbox), adapter, std::move(sender), std::move(scope));
  co_await std::move(watching);
}

bool start_watcher(AccountTasks& tasks, const TaskScope& scope, const records::AccountConfig& config,
                   const std::string& mailbox, const runtime::BroadcastSender& sender) {
  // The claim comes before the spawn, so a refused mailbox starts nothing and gives false.
  if (!tasks.claim_watch(scope, mailbox)) return false;
  return tasks.spawn(scope, watcher_body(records::clone_account_config(config), mailbox, sender));
}

void start_account_added_task(AccountTasks& tasks, records::AccountConfig config, runtime::BroadcastSender sender) {
  // The scope is fetched while config still holds its id; config is moved into the body below.
  TaskScope scope = tasks.scope_of(config.id);
  (void)tasks.claim_watch(scope, "INBOX");
  (void)tasks.spawn(scope, added_body(tasks, std::move(config), std::move(sender)));
}

// Without a replacement this is a removal, otherwise an update. An update restarts watchers for
// the mailboxes watched before, with no new listing or indexing. The replacement should carry the
// same id, since the scope comes from `account_id` but the watcher reports under the config's id.
asio::awaitable<void> retire_account(AccountTasks& tasks, std::string account_id,
                                     std::optional<records::AccountConfig> replacement,
                                     runtime::BroadcastSender sender) {
  // The flag is true for a removal and false for an update, after which new watchers are claimed.
  auto stopping = tasks.stop(account_id, !replacement.has_value());
  std::vector<std::string> watched = co_await std::move(stopping);
  // The pool is retired only after the stop has been awaited, and new watchers start only after
  // both.
  auto retiring = retire_pool(account_id);
  co_await std::move(retiring);
  if (!replacement) co_return;
  TaskScope scope = tasks.scope_of(account_id);
  for (const std::string& mailbox : watched) (void)start_watcher(tasks, scope, *replacement, mailbox, sender);
}

Result<void> remove_account_cache(std::string_view account_id) {
  // The id becomes part of a file name, so it is checked before a path is built; one that fails
  // the check counts as success with nothing deleted.
  if (!is_cache_account_id(account_id)) return {};
  const std::filesystem::path dir = resolve_imap_cache_dir();
  const std::string base = std::string(account_id) + ".db";
  Result<void> outcome;
  // The journal files first: a database file without its WAL is whole at its
  // last checkpoint, a WAL left without its database could be replayed into
  // a new file of the same name.
  for (const std::string& name : {base + "-wal", base + "-shm", base}) {
    std::error_code ec;
    std::filesystem::remove(dir / name, ec);
    // A file that doesn't exist leaves `ec` clear, so an account without a cache succeeds. Only
    // the first failure is reported.
    if (ec && outcome) outcome = fail("cannot delete {}: {}", name, ec.message());
  }
  return outcome;
}

}  // namespace velto::mail
