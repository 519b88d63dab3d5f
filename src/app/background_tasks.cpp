// The start-up pass over the stored accounts.
#include "app/background_tasks.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/app_log.hpp"
#include "mail/account_background.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/indexing.hpp"

namespace velto::app {
namespace {

using IndexOutcome = std::optional<Result<std::uint64_t>>;

// The arguments are held by value, so the frame owns them even when the lambda from index_body is
// gone. The count or error travels back through outcome, because a task body returns nothing.
asio::awaitable<void> index_account(records::AccountConfig config, std::shared_ptr<IndexOutcome> outcome,
                                    mail::TaskScope scope) {
  // A transient adapter, not the one registered in the map; it shares the
  // account's session pool.
  const mail::ImapAdapter adapter = mail::new_imap_adapter(config);
  auto indexing = mail::index_mailbox(adapter, std::move(scope));
  *outcome = co_await std::move(indexing);
  // Read from the outside in: *outcome is the optional, **outcome the Result, ***outcome the
  // message count. After a failed indexing this release step is skipped.
  if (*outcome && **outcome) {
    auto releasing = mail::release_memory_after_indexing(***outcome);
    co_await std::move(releasing);
  }
}

// Task bodies, built outside any coroutine body.
mail::AccountTasks::Body index_body(records::AccountConfig config, std::shared_ptr<IndexOutcome> outcome) {
  return [config = std::move(config), outcome = std::move(outcome)](mail::TaskScope scope) {
    return index_account(config, outcome, std::move(scope));
  };
}

mail::AccountTasks::Body watch_body(records::AccountConfig config, runtime::BroadcastSender sender) {
  return [config = std::move(config), sender = std::move(sender)](mail::TaskScope scope) {
    return idle_watch_task(config, sender, std::move(scope));
  };
}

mail::AccountTasks::Body start_body(mail::AccountTasks& tasks, SharedAccountMap map, runtime::BroadcastSender sender) {
  // The supervisor is held by reference and must outlive the task. The scope argument is unused,
  // as account_start_task asks for the process scope itself.
  return [&tasks, map = std::move(map), sender = std::move(sender)](mail::TaskScope) {
    return account_start_task(tasks, map, sender);
  };
}

}  // namespace

asio::awaitable<void> account_start_task(mail::AccountTasks& tasks, SharedAccountMap account_map,
                                         runtime::BroadcastSender sender) {
  // The records are copied out so that the read lock is not held through the indexing, which would
  // keep commands that add, update or remove an account waiting.
  std::vector<records::AccountConfig> stored;
  {
    auto map = co_await account_map->read();
    if (!map) co_return;
    for (const auto& [id, entry] : *map) stored.push_back(records::clone_account_config(entry.config));
  }
  const mail::TaskScope process = tasks.process_scope();
  for (const records::AccountConfig& record : stored) {
    if (process.stopping()) co_return;
    const mail::TaskScope scope = tasks.scope_of(record.id);
    // INBOX's place is taken before the indexing, so an update meanwhile
    // restarts its watcher with the new settings.
    const bool claimed = tasks.claim_watch(scope, "INBOX");
    // A fresh outcome for each account; it stays empty when the body never got as far as storing a
    // result.
    auto outcome = std::make_shared<IndexOutcome>();
    auto running = tasks.run(scope, index_body(records::clone_account_config(record), outcome));
    // Waiting here is what makes the accounts go one after the other.
    const bool ran = co_await std::move(running);
    // This must come before the dereferences below, which need a filled outcome. An account passed
    // over here gets no watcher from this pass either.
    if (!ran || scope.stopping() || process.stopping() || !*outcome) continue;
    if (**outcome) {
      write_app_log("BRIDGE", fmt::format("Indexed {} messages for {}", ***outcome, record.name));
    } else {
      write_app_log("BRIDGE", fmt::format("Index failed for {}: {}", record.name, (*outcome)->error().message));
    }
    write_app_log("BRIDGE", fmt::format("IDLE on INBOX for {}", record.name));
    // Reached after a failed indexing too, so an account that could not be indexed is still
    // watched, provided the claim made before the indexing succeeded.
    if (claimed) (void)tasks.spawn(scope, watch_body(records::clone_account_config(record), sender));
  }
}

asio::awaitable<void> idle_watch_task(records::AccountConfig config, runtime::BroadcastSender sender,
                                      mail::TaskScope scope) {
  auto watching = mail::mailbox_idle_task(std::move(config), "INBOX", std::move(sender), std::move(scope));
  co_await std::move(watching);
}

void start_account_start_task(mail::AccountTasks& tasks, const BridgeState& state) {
  (void)tasks.spawn(tasks.process_scope(), start_body(tasks, state.account_map, state.event_sender));
}

}  // namespace velto::app
