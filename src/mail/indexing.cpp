// Account indexing on one pooled session, each exchange bounded by how long
// the server stays silent. The summaries of a large mailbox are built and
// stored in batches on a blocking-pool thread while its FETCH still arrives,
// so that this work overlaps the transfer and the responses of the whole
// mailbox are never held at once.
#include "mail/indexing.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_runner.hpp"
#include "mail/message_helpers.hpp"
#include "mail/silence_limit.hpp"
#include "mail/summary_fetch.hpp"
#include "mail/uid_set.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

namespace velto::mail {
namespace {

// Why one exchange did not give its value. `fatal` when the indexing cannot
// go on: the server stayed silent, or the session is broken.
struct StepFailure {
  bool fatal = false;
  std::string text;
};

template <class T>
asio::awaitable<std::expected<T, StepFailure>> exchange(asio::awaitable<imap::ImapResult<T>> op,
                                                        imap::Session& session, std::string what) {
  auto bounded = within_silence_limit(std::move(op), session, runtime::durations().index_step);
  auto r = co_await std::move(bounded);
  if (!r) co_return std::unexpected(StepFailure{true, fmt::format("{}: timed out", what)});
  if (!*r) {
    co_return std::unexpected(
        StepFailure{session.is_broken(), fmt::format("{}: {}", what, r->error().display())});
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, StepFailure>{};
  } else {
    co_return std::move(**r);
  }
}

// A cache operation for the blocking pool, through the scope's cache gate;
// the default value when the gate is closed. Built outside any coroutine body.
template <class R, class F>
auto cache_job(TaskScope scope, F f) {
  return [scope = std::move(scope), f = std::move(f)]() mutable -> R {
    R out{};
    scope.with_cache([&] { out = f(); });
    return out;
  };
}

template <class F>
auto cache_write(TaskScope scope, F f) {
  return [scope = std::move(scope), f = std::move(f)]() mutable { scope.with_cache([&] { f(); }); };
}

// The cache jobs of one mailbox, built outside any coroutine body.
auto load_state_job(TaskScope scope, std::string account_id, std::string mailbox) {
  return cache_job<IndexState>(std::move(scope), [account_id = std::move(account_id), mailbox = std::move(mailbox)] {
    // This read also runs for a mailbox whose SELECT then fails, which
    // stores nothing: it must not make the file.
    return cache_load_index_state(account_id, mailbox);
  });
}

// The stored state of a mailbox, read on the blocking pool while its SELECT
// is under way: neither needs the other, and the SELECT's round trip hides
// the read. The state is taken once the SELECT succeeded, as before.
class StateLoad {
 public:
  static std::shared_ptr<StateLoad> start(TaskScope scope, std::string account_id, std::string mailbox) {
    auto self = std::make_shared<StateLoad>();
    auto job = load_state_job(std::move(scope), std::move(account_id), std::move(mailbox));
    const bool queued = runtime::global_runtime().blocking().submit([self, job = std::move(job)]() mutable {
      IndexState state{};
      try {
        state = job();
      } catch (...) {
        // A failed job reads as no stored state.
      }
      self->set(state);
    });
    if (!queued) self->set(IndexState{});
    return self;
  }

  // The state once read; no state when the read fails or takes longer than
  // `limit`, or the caller is cancelled. Suspends the coroutine; no thread waits.
  static asio::awaitable<IndexState> result(const std::shared_ptr<StateLoad>& self,
                                            std::chrono::steady_clock::duration limit) {
    auto waiting = ready(self);
    auto bounded = runtime::with_deadline(std::move(waiting), limit);
    auto done = co_await std::move(bounded);
    if (!done || !*done) co_return IndexState{};
    std::lock_guard guard(self->lock_);
    co_return self->state_.value_or(IndexState{});
  }

 private:
  void set(IndexState state) {
    {
      std::lock_guard guard(lock_);
      state_ = state;
    }
    ready_.set();
  }

  static asio::awaitable<bool> ready(const std::shared_ptr<StateLoad>& self) {
    return runtime::Signal::wait(std::shared_ptr<runtime::Signal>(self, &self->ready_));
  }

  std::mutex lock_;
  std::optional<IndexState> state_;
  runtime::Signal ready_;
};

auto forget_job(TaskScope scope, std::string account_id, std::string mailbox) {
  return cache_write(std::move(scope), [account_id = std::move(account_id), mailbox = std::move(mailbox)] {
    cache_forget_mailbox(account_id, mailbox);
  });
}

// FETCH responses handed to the store thread at a time.
constexpr std::size_t kBatch = 512;

// What the indexing hands the store thread once the server work is done.
struct Conclusion {
  bool flags_refreshed = false;  // the flag refresh answered OK
  std::optional<std::vector<std::uint32_t>> all_uids;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
};

// Carries the FETCH responses of one mailbox from the session's strand to one
// blocking-pool thread, which builds and stores the summaries in batches
// (IndexCacheWriter) while the transfer goes on, then takes the responses of
// the flag refresh and, once concluded, rewrites the flags the refresh
// changed, writes the state row and prunes. The hand-over queue is not
// bounded: when storing falls behind the transfer, the responses not yet
// stored wait in memory (and are then stored in one transaction).
//
// The thread works inside the scope's cache gate from start to end, so that a
// removal waits for it and nothing touches the cache file afterwards; it stops
// before the next batch once the scope stops. Every wait is bounded: the
// thread gives up when nothing comes for twice the silence an exchange may
// keep, and the indexing waits for it no longer than that.
class IndexPipeline {
 public:
  IndexPipeline(TaskScope scope, std::string account_id, std::string mailbox)
      : scope_(std::move(scope)), account_id_(std::move(account_id)), mailbox_(std::move(mailbox)) {}

  static std::chrono::milliseconds patience() { return runtime::durations().index_step * 2; }

  // Starts the store thread; false when the blocking pool takes no more work.
  static bool start(const std::shared_ptr<IndexPipeline>& self) {
    return runtime::global_runtime().blocking().submit([self] { self->run(); });
  }

  // --- on the session's strand ---

  // A response of the summary FETCH, or of the flag refresh once
  // start_refresh() was called.
  void push(imap::FetchData&& item) {
    batch_.items.push_back(std::move(item));
    if (batch_.items.size() >= kBatch) flush();
  }
  void flush() {
    if (batch_.items.empty()) return;
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(batch_));
    batch_ = Batch{refresh_, {}};
    wake_.notify_all();
  }
  // The summary FETCH is over: what follows answers the flag refresh.
  void start_refresh() {
    flush();
    refresh_ = true;
    batch_.refresh = true;
  }

  // --- from anywhere ---

  // The mailbox's indexing ended early: stop storing. What was stored stays.
  void abort() {
    std::lock_guard guard(lock_);
    if (phase_ == Phase::running) phase_ = Phase::aborted;
    wake_.notify_all();
  }
  void conclude(Conclusion c) {
    std::lock_guard guard(lock_);
    if (phase_ != Phase::running) return;
    conclusion_ = std::move(c);
    phase_ = Phase::concluded;
    wake_.notify_all();
  }
  // Completes with true once the store thread is done (at once when it
  // already is), with false when the caller is cancelled first. Suspends the
  // coroutine; no thread waits.
  static asio::awaitable<bool> finished(const std::shared_ptr<IndexPipeline>& self) {
    return runtime::Signal::wait(std::shared_ptr<runtime::Signal>(self, &self->done_));
  }

 private:
  enum class Phase { running, concluded, aborted };

  struct Batch {
    bool refresh = false;
    std::vector<imap::FetchData> items;
  };

  // A stored message's UID and the flags it was stored with; `refreshed` is
  // what the flag refresh says of it (nothing when it did not name it).
  struct Stored {
    std::uint32_t uid = 0;
    std::vector<std::string> flags;
    std::optional<std::vector<std::string>> refreshed;
  };

  void run() {
    scope_.with_cache([this] { work(); });
    announce_done();
  }

  // Once per pipeline: later calls find nothing to wake.
  void announce_done() { done_.set(); }

  void work() {
    IndexCacheWriter writer(account_id_, mailbox_);
    std::vector<records::MessageSummary> summaries;
    summaries.reserve(kBatch);
    bool sorted = false;
    for (;;) {
      std::deque<Batch> work;
      std::optional<Conclusion> conclusion;
      {
        std::unique_lock guard(lock_);
        const bool woke =
            wake_.wait_for(guard, patience(), [&] { return !queue_.empty() || phase_ != Phase::running; });
        if (!woke || phase_ == Phase::aborted) return;
        work.swap(queue_);
        // The conclusion comes after the last batch; act on it once the queue is drained.
        if (phase_ == Phase::concluded) conclusion = std::move(conclusion_);
      }
      for (std::size_t i = 0; i < work.size();) {
        if (scope_.stopping()) return;
        if (!work[i].refresh) {
          // Batches that queued up while the last ones were being stored go
          // in one transaction: a store thread that falls behind the
          // transfer catches up with fewer commits.
          summaries.clear();
          for (; i < work.size() && !work[i].refresh; ++i) build_summaries(work[i].items, summaries);
          store_summaries(writer, summaries);
          continue;
        }
        if (!sorted) sort_stored();
        sorted = true;
        take_refresh(work[i].items);
        ++i;
      }
      if (conclusion) {
        if (scope_.stopping()) return;
        if (!sorted) sort_stored();
        finish(writer, *conclusion);
        // Everything is committed: the indexing goes on while the writer
        // closes, which may fold the write-ahead log into the cache file.
        announce_done();
        return;
      }
    }
  }

  void build_summaries(std::vector<imap::FetchData>& items, std::vector<records::MessageSummary>& summaries) {
    for (const imap::FetchData& item : items) {
      if (auto m = summary_from_fetch(item, mailbox_)) summaries.push_back(std::move(*m));
    }
    items = {};
  }

  void store_summaries(IndexCacheWriter& writer, std::vector<records::MessageSummary>& summaries) {
    writer.store(summaries);
    for (records::MessageSummary& m : summaries) {
      stored_.push_back(Stored{stored_uid_from_text(m.uid), std::move(m.flags), std::nullopt});
    }
  }

  // By UID; of a UID stored twice only the later row is in the cache.
  void sort_stored() {
    std::stable_sort(stored_.begin(), stored_.end(), [](const Stored& a, const Stored& b) { return a.uid < b.uid; });
    auto last_of_each = std::unique(stored_.rbegin(), stored_.rend(),
                                    [](const Stored& a, const Stored& b) { return a.uid == b.uid; });
    stored_.erase(stored_.begin(), last_of_each.base());
  }

  void take_refresh(std::vector<imap::FetchData>& items) {
    for (const imap::FetchData& item : items) {
      if (!item.uid) continue;
      auto it = std::lower_bound(stored_.begin(), stored_.end(), *item.uid,
                                 [](const Stored& s, std::uint32_t uid) { return s.uid < uid; });
      if (it != stored_.end() && it->uid == *item.uid) it->refreshed = fetch_flag_words(item);
    }
    items = {};
  }

  // A new message ends with the refresh's flags, or none when the refresh did
  // not name it or did not answer OK; only the rows stored with other flags
  // are rewritten.
  void finish(IndexCacheWriter& writer, const Conclusion& c) {
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> changed;
    for (Stored& s : stored_) {
      std::vector<std::string> wanted;
      if (c.flags_refreshed && s.refreshed) wanted = std::move(*s.refreshed);
      if (wanted != s.flags) changed.emplace_back(s.uid, std::move(wanted));
    }
    stored_ = {};
    writer.rewrite_flags(changed);
    writer.finish(c.all_uids, c.uid_validity, c.uid_next);
  }

  const TaskScope scope_;
  const std::string account_id_;
  const std::string mailbox_;
  // The strand's: the batch not yet handed over, and whether responses now
  // answer the flag refresh.
  Batch batch_;
  bool refresh_ = false;
  // The store thread's.
  std::vector<Stored> stored_;

  std::mutex lock_;  // guards what follows; never held across a wait for the network
  std::condition_variable wake_;
  std::deque<Batch> queue_;
  Phase phase_ = Phase::running;
  std::optional<Conclusion> conclusion_;
  runtime::Signal done_;  // the store thread is finished
};

// Owns a mailbox's pipeline; stops it unless the indexing concluded it, so
// that a failed or stopped indexing never leaves the store thread waiting.
class PipelineHandle {
 public:
  PipelineHandle() = default;
  explicit PipelineHandle(std::shared_ptr<IndexPipeline> p) : p_(std::move(p)) {}
  PipelineHandle(const PipelineHandle&) = delete;
  PipelineHandle& operator=(const PipelineHandle&) = delete;
  ~PipelineHandle() {
    if (p_) p_->abort();
  }
  IndexPipeline* get() const { return p_.get(); }
  std::shared_ptr<IndexPipeline> release() { return std::move(p_); }

 private:
  std::shared_ptr<IndexPipeline> p_;
};

// What the summary FETCH's responses tell the indexing itself: the UIDs that
// give a summary (a UID and an envelope, above the base), in order.
struct FetchTally {
  std::vector<std::uint32_t> uids;
};

// Forwards each response above `base` to the store thread as it arrives:
// "{base+1}:*" still names the last message when nothing is above it (RFC
// 3501 section 6.4.8), and that one is not stored again. Built outside any
// coroutine body.
std::function<void(imap::FetchData&&)> forward_new(IndexPipeline* pipeline, FetchTally* tally, std::uint32_t base) {
  return [pipeline, tally, base](imap::FetchData&& item) {
    if (!item.uid || *item.uid <= base) return;
    if (item.envelope) tally->uids.push_back(*item.uid);
    if (pipeline) pipeline->push(std::move(item));
  };
}

std::function<void(imap::FetchData&&)> forward_refresh(IndexPipeline* pipeline) {
  return [pipeline](imap::FetchData&& item) {
    if (pipeline) pipeline->push(std::move(item));
  };
}

// The answer of a UID SEARCH sent earlier: the UIDs, in order.
void add_search_ids(const std::vector<imap::Response>& responses, std::vector<std::uint32_t>& ids) {
  for (const imap::Response& resp : responses) {
    if (const auto* found = std::get_if<imap::SearchData>(&resp)) ids.insert(ids.end(), found->ids.begin(), found->ids.end());
  }
}

// `early` is its untagged data that came before the previous command's
// completion (the server may answer both at once).
asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> collect_search(imap::Session& session,
                                                                            const std::string& tag,
                                                                            const std::vector<imap::Response>* early) {
  auto collecting = session.collect(tag);
  auto outcome = co_await std::move(collecting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  std::vector<std::uint32_t> ids;
  add_search_ids(*early, ids);
  add_search_ids(outcome->untagged, ids);
  co_return ids;
}

constexpr std::string_view kStopped = "indexing stopped";

// An indexing that stored at least this many summaries is worth a release.
constexpr std::uint64_t kReleaseAfter = 1000;

// One mailbox; gives the number of summaries stored, or the text that ends
// the indexing. A mailbox the server refuses gives 0.
asio::awaitable<Result<std::uint64_t>> index_one(const ImapAdapter& adapter, const TaskScope& scope,
                                                 imap::Session& session, const std::string& name) {
  auto state_load = StateLoad::start(scope, adapter.account_id, name);
  auto select_op = session.select(name);
  auto select_step = exchange(std::move(select_op), session, fmt::format("SELECT {}", name));
  auto selected = co_await std::move(select_step);
  if (scope.stopping()) co_return fail(std::string(kStopped));
  if (!selected) {
    if (selected.error().fatal) co_return fail(std::move(selected.error().text));
    co_return 0;
  }
  const std::uint32_t uid_validity = selected->uid_validity.value_or(0);
  const std::uint32_t uid_next = selected->uid_next.value_or(0);

  auto loading = StateLoad::result(state_load, runtime::durations().index_step);
  const IndexState cached = co_await std::move(loading);
  if (cached.uid_validity != 0 && cached.uid_validity != uid_validity) {
    auto forgetting = runtime::run_blocking(forget_job(scope, adapter.account_id, name));
    (void)co_await std::move(forgetting);
  }
  if (scope.stopping()) co_return fail(std::string(kStopped));
  const std::uint32_t base = cached.uid_validity == uid_validity ? cached.highest_uid : 0;
  const std::string range = base != 0 ? fmt::format("{}:*", std::uint64_t{base} + 1) : std::string("1:*");

  // The summaries are built and stored while the responses arrive; nothing
  // but their UIDs is kept here.
  auto pipeline = std::make_shared<IndexPipeline>(scope, adapter.account_id, name);
  PipelineHandle handle(IndexPipeline::start(pipeline) ? pipeline : nullptr);
  FetchTally tally;
  auto fetch_op = session.uid_fetch_each(range, kSummaryFetchItems, forward_new(handle.get(), &tally, base));
  auto fetch_step = exchange(std::move(fetch_op), session, fmt::format("UID FETCH {}", name));
  auto fetched = co_await std::move(fetch_step);
  if (scope.stopping()) co_return fail(std::string(kStopped));
  if (!fetched) {
    if (fetched.error().fatal) co_return fail(std::move(fetched.error().text));
    co_return 0;
  }
  if (handle.get()) handle.get()->start_refresh();

  Conclusion conclusion;
  conclusion.uid_validity = uid_validity;
  conclusion.uid_next = uid_next;
  const std::string search_what = fmt::format("UID SEARCH {}", name);
  std::optional<std::expected<std::vector<std::uint32_t>, StepFailure>> searched;
  if (!tally.uids.empty()) {
    // Written as ranges: a plain list of every new UID would pass the
    // server's command-line limit for a large mailbox and lose every flag.
    // Named: the exchange reads it (as a view) only once it is awaited.
    const std::string uid_set = compact_uid_set(tally.uids);
    // UID SEARCH ALL follows whatever the refresh gives, so it goes out right
    // behind it: the server answers it without waiting for this side.
    const imap::Command search_command = imap::cmd::uid_search("ALL");
    std::optional<std::string> search_tag;
    std::vector<imap::Response> search_early;
    auto flags_op = session.uid_fetch_each_then(uid_set, "FLAGS", forward_refresh(handle.get()), search_command,
                                                &search_tag, &search_early);
    auto flags_step = exchange(std::move(flags_op), session, fmt::format("UID FETCH FLAGS {}", name));
    auto flags = co_await std::move(flags_step);
    if (flags) {
      conclusion.flags_refreshed = true;
    } else if (flags.error().fatal) {
      if (scope.stopping()) co_return fail(std::string(kStopped));
      co_return fail(std::move(flags.error().text));
    }
    if (handle.get()) handle.get()->flush();
    if (search_tag) {
      // Read even when the scope stopped meanwhile: the session goes back
      // to the pool with nothing outstanding.
      auto search_op = collect_search(session, *search_tag, &search_early);
      auto search_step = exchange(std::move(search_op), session, search_what);
      searched = co_await std::move(search_step);
    }
    if (scope.stopping()) co_return fail(std::string(kStopped));
  }
  if (!searched) {
    auto search_op = session.uid_search("ALL");
    auto search_step = exchange(std::move(search_op), session, search_what);
    searched = co_await std::move(search_step);
    if (scope.stopping()) co_return fail(std::string(kStopped));
  }
  if (*searched) {
    conclusion.all_uids = std::move(**searched);
  } else if (searched->error().fatal) {
    co_return fail(std::move(searched->error().text));
  }

  const std::uint64_t count = tally.uids.size();
  if (std::shared_ptr<IndexPipeline> concluded = handle.release()) {
    concluded->conclude(std::move(conclusion));
    // The store thread is waited for no longer than it waits for work itself.
    auto finished = IndexPipeline::finished(concluded);
    auto bounded = runtime::with_deadline(std::move(finished), IndexPipeline::patience());
    (void)co_await std::move(bounded);
  }
  co_return count;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> index_mailbox(const ImapAdapter& adapter, TaskScope scope) {
  auto acquire = acquire_session(adapter);
  auto guard = co_await std::move(acquire);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (scope.stopping()) co_return fail(std::string(kStopped));
  imap::Session& session = guard->session();

  auto list_op = session.list("", "*");
  auto list_step = within_silence_limit(std::move(list_op), session, runtime::durations().index_step);
  auto listed = co_await std::move(list_step);
  if (scope.stopping()) co_return fail(std::string(kStopped));
  if (!listed) co_return fail("LIST: timed out");
  if (!*listed) {
    const imap::ImapError& e = listed->error();
    // The server's refusal is the command's failure; an answer that breaks
    // off (connection, unreadable data) failed while collecting it.
    const bool refused = e.kind == imap::ErrorKind::no || e.kind == imap::ErrorKind::bad ||
                         e.kind == imap::ErrorKind::validate;
    if (refused) co_return fail("LIST: {}", e.display());
    co_return fail("LIST collect: {}", e.display());
  }
  std::vector<std::string> names;
  names.reserve((*listed)->size());
  for (imap::ListData& l : **listed) names.push_back(std::move(l.mailbox));

  std::uint64_t total = 0;
  for (const std::string& name : names) {
    if (scope.stopping()) co_return fail(std::string(kStopped));
    auto one = index_one(adapter, scope, session, name);
    auto counted = co_await std::move(one);
    if (!counted) co_return std::unexpected(std::move(counted.error()));
    total += *counted;
  }
  co_return total;
}

asio::awaitable<void> release_memory_after_indexing(std::uint64_t stored) {
  if (stored < kReleaseAfter) co_return;
  auto releasing = runtime::run_blocking(&runtime::release_free_memory);
  (void)co_await std::move(releasing);
}

}  // namespace velto::mail
