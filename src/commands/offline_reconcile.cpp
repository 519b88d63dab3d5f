// offline_bodies_reconcile_imap: the account caches are read while the
// account map is read-locked, so that an account's removal (its entry and its
// cache file go under the write lock) is seen whole or not at all; the
// deletions run after the lock is let go. Both the scan (SQLite with a busy
// time-out) and the deletions block, so both run on the blocking pool.
#include "commands/offline_reconcile.hpp"

#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/cache_dir.hpp"
#include "offline/reconcile.hpp"
#include "offline/store.hpp"
#include "runtime/runtime.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;

dispatch::Reply reconcile_reply(offline::OfflineStore& store, const offline::CacheScan& scan) {
  auto report = offline::reconcile_imap(store, scan);
  if (!report) return std::unexpected(report.error());
  return offline::encode_reconcile_report(*report);
}

auto reconcile_job(offline::OfflineStore* store, offline::CacheScan scan) {
  return [store, scan = std::move(scan)] { return reconcile_reply(*store, scan); };
}

auto scan_job(fs::path dir, std::vector<std::string> configured) {
  return [dir = std::move(dir), configured = std::move(configured)] {
    return offline::scan_imap_caches(dir, configured);
  };
}

asio::awaitable<dispatch::Reply> offline_bodies_reconcile_imap(offline::OfflineStore* store,
                                                               app::SharedAccountMap accounts,
                                                               std::optional<fs::path> cache_dir) {
  offline::CacheScan scan;
  {
    auto reading = accounts->read();
    auto map = co_await std::move(reading);
    if (!map) co_return fail("offline_bodies_reconcile_imap: the account map is gone");
    std::vector<std::string> configured;
    configured.reserve(map->size());
    for (const auto& entry : *map) configured.push_back(entry.first);
    fs::path dir = cache_dir ? *cache_dir : mail::resolve_imap_cache_dir();
    // The guard is held across the await: the scan must see the map as it
    // stands now.
    auto job = scan_job(std::move(dir), std::move(configured));
    auto scanning = runtime::run_blocking(std::move(job));
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(scanned.error());
    scan = std::move(*scanned);
  }
  // The deletions wait for the blob clean-up lock (behind puts in flight)
  // and the bodies lock: blocking work, so it runs on the pool.
  auto job = reconcile_job(store, std::move(scan));
  auto reconciling = runtime::run_blocking(std::move(job));
  co_return co_await std::move(reconciling);
}

}  // namespace

Result<void> register_offline_reconcile_commands(dispatch::Dispatcher& dispatcher, offline::OfflineStore& store,
                                                 app::SharedAccountMap accounts,
                                                 std::optional<fs::path> cache_dir) {
  offline::OfflineStore* s = &store;
  return dispatcher.register_async(
      "offline_bodies_reconcile_imap",
      [s, accounts = std::move(accounts), cache_dir = std::move(cache_dir)](dispatch::Args) {
        return offline_bodies_reconcile_imap(s, accounts, cache_dir);
      });
}

Result<void> register_offline_reconcile_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  return register_offline_reconcile_commands(dispatcher, offline::offline_store(), state.account_map, std::nullopt);
}

}  // namespace velto::commands
