// The background work of the accounts (indexing and IDLE watchers) under one
// supervisor, so that an account whose settings change or that goes away can
// have its running tasks stopped: connections closed, no later event sent for
// it, and no cache write after its cache file is deleted.
//
// Each account has a current run: the tasks started for it since it was last
// stopped, the mailboxes it watches (at most kMaxWatchersPerAccount) and a
// stopping mark. Stopping a run cancels its tasks and waits until every one
// has ended; the account's next task starts a new run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/broadcast.hpp"

namespace velto::runtime {
class Runtime;
}

namespace velto::mail {

// At most this many IDLE watchers per account. With the pool's three sessions
// and the attachments batch's own connection they stay within a stock
// server's ten connections per user and address, which a watcher for every
// mailbox would use up, locking the account's own operations out.
inline constexpr std::size_t kMaxWatchersPerAccount = 5;

namespace detail {
struct AccountRun;
struct CacheGate;
}  // namespace detail

// What a supervised task is handed: its account's run. Copies share it. A
// default-constructed scope belongs to no run: it never stops, sends every
// event and always has the cache open (work started outside the supervisor,
// such as a benchmark's indexing).
class TaskScope {
 public:
  TaskScope() = default;
  explicit TaskScope(std::shared_ptr<detail::AccountRun> run);

  // True once the run is being stopped; the task should end without sending
  // anything more. Checked after every wait: a stop notice that arrives while
  // the task is between two waits reaches only the next one.
  [[nodiscard]] bool stopping() const;

  // Sends `text` on the event channel unless the run is being stopped. Sends
  // and the stop are ordered by one lock, so nothing is sent for the run once
  // its stop has begun. A send with no receiver is dropped silently.
  void send_event(const runtime::BroadcastSender& sender, std::string text) const;

  // Runs `job` (a blocking call: run this on the blocking pool) while the
  // account's cache stays open; false, without running it, once the cache was
  // closed for the account's removal. Closing waits for a job in progress.
  bool with_cache(const std::function<void()>& job) const;

  const std::shared_ptr<detail::AccountRun>& run() const { return run_; }

 private:
  std::shared_ptr<detail::AccountRun> run_;
};

class AccountTasks {
 public:
  using Body = std::function<asio::awaitable<void>(TaskScope)>;

  // Tasks run on `runtime`, each on a strand of its own.
  explicit AccountTasks(runtime::Runtime& runtime);
  ~AccountTasks();
  AccountTasks(const AccountTasks&) = delete;
  AccountTasks& operator=(const AccountTasks&) = delete;

  // The program's supervisor, on the global runtime; lives until the process ends.
  static AccountTasks& global();

  // The account's current run (a new one when it has none), as a scope. Its
  // tasks are stopped by stop(account_id).
  TaskScope scope_of(const std::string& account_id);
  // A scope for work that belongs to no account (the start-up pass over the
  // stored accounts); only shutdown() stops it.
  TaskScope process_scope();

  // Starts `body` as a task of `scope`'s run. False (and nothing started) when
  // that run is being stopped or the supervisor was shut down.
  bool spawn(const TaskScope& scope, Body body);

  // Starts `body` as a task of `scope`'s run and waits until it has ended.
  // False when it could not start. Cancelling the waiting coroutine stops
  // only the wait.
  asio::awaitable<bool> run(const TaskScope& scope, Body body);

  // Takes a watcher place for `mailbox` in `scope`'s run: false when the run
  // watches it already (INBOX in any ASCII case is one mailbox), has all its
  // places taken or is being stopped. The places are kept in the order taken.
  bool claim_watch(const TaskScope& scope, const std::string& mailbox);

  // Stops the account's current run: marks it stopping, cancels its tasks and
  // waits until every one has ended (cancellation is repeated while some still
  // run, at most kStopLimit in all). Gives the mailboxes it watched, in order.
  // With `close_cache` the account's cache is closed too: a cache job in
  // progress is waited for and later ones are refused. Run the caller on a
  // strand (a command or task is).
  asio::awaitable<std::vector<std::string>> stop(std::string account_id, bool close_cache);

  // Stops every run, the process scope included, and refuses new tasks.
  asio::awaitable<void> shutdown();

  // Tasks running now, over every run (tests, diagnostics).
  std::size_t running() const;

  // The longest a stop waits for its tasks to end.
  static constexpr std::chrono::seconds kStopLimit{30};

 private:
  std::shared_ptr<detail::AccountRun> make_run(const std::string& account_id);

  runtime::Runtime& runtime_;
  mutable std::mutex lock_;  // guards the maps below; held only for a lookup or an update
  std::unordered_map<std::string, std::shared_ptr<detail::AccountRun>> runs_;
  std::unordered_map<std::string, std::shared_ptr<detail::CacheGate>> gates_;
  std::shared_ptr<detail::AccountRun> process_run_;
  bool shut_down_ = false;
};

// True for the mailbox INBOX, whose name is case-insensitive (RFC 3501 section 5.1).
bool is_inbox(std::string_view mailbox);

}  // namespace velto::mail
