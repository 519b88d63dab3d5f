// The message listing: brings the account cache up to date for one mailbox
// on a pooled session (new messages fetched, flags reconciled, vanished
// messages pruned) and answers from the cache, highest UID first. It never
// fails: when the server cannot be reached the cached listing stands in.
//
// A first listing of a large mailbox fetches every message. The responses
// are handed, as they arrive, to one blocking-pool thread that turns them
// into summaries and stores them in batches, so that building and storing
// overlap the transfer instead of following it. The hand-over queue is not
// bounded: when storing falls behind the transfer, the responses not yet
// stored wait in memory.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_runner.hpp"
#include "mail/summary_fetch.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

namespace velto::mail {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// FETCH responses handed to the store thread at a time.
constexpr std::size_t kBatch = 512;
// Emptied batches kept for reuse; more are freed.
constexpr std::size_t kSpareBatches = 4;

// "{account}|{mailbox}" of every mailbox whose complete UID list was seen in
// this run. A mailbox not in it is listed in full mode, so the first listing
// of a run always prunes what vanished while the program was not running.
class FullyListed {
 public:
  bool contains(const std::string& key) {
    std::lock_guard guard(lock_);
    return keys_.contains(key);
  }
  void insert(std::string key) {
    std::lock_guard guard(lock_);
    keys_.insert(std::move(key));
  }

 private:
  std::mutex lock_;  // held for one look-up or insert, never across a wait
  std::unordered_set<std::string> keys_;
};

FullyListed& fully_listed_mailboxes() {
  static FullyListed set;
  return set;
}

// What the listing hands the store thread once the server work is done.
struct Conclusion {
  std::optional<std::vector<std::uint32_t>> all_uids;
  std::optional<FlagSets> flag_sets;
  std::uint32_t fallback_highest_uid = 0;
  std::uint32_t base_count = 0;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
};

// Carries FETCH responses from the session's strand to one blocking-pool
// thread, which builds and stores the summaries (ListingCacheWriter) and,
// once concluded, finishes the cache work and leaves the page. Every wait is
// bounded: the store thread gives up when nothing comes for twice the time
// an attempt may last, and the listing waits for it no longer than that.
class ListingPipeline {
 public:
  ListingPipeline(std::string account_id, std::string mailbox, bool forget_first, std::uint32_t limit)
      : account_id_(std::move(account_id)), mailbox_(std::move(mailbox)), forget_first_(forget_first), limit_(limit) {}

  static std::chrono::milliseconds patience() { return runtime::durations().imap_op * 2; }

  // Starts the store thread; false when the blocking pool takes no more work.
  static bool start(const std::shared_ptr<ListingPipeline>& self) {
    return runtime::global_runtime().blocking().submit([self] { self->run_store(); });
  }

  // On the session's strand.
  void push(imap::FetchData&& item) {
    if (batch_.capacity() == 0) {
      // A batch the store thread emptied is filled again: fresh memory for
      // every batch would cost page faults on the reading strand.
      {
        std::lock_guard guard(lock_);
        if (!spare_.empty()) {
          batch_ = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (batch_.capacity() < kBatch) batch_.reserve(kBatch);  // one allocation per batch, not one per doubling
    }
    batch_.push_back(std::move(item));
    if (batch_.size() >= kBatch) flush();
  }
  void flush() {
    if (batch_.empty()) return;
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(batch_));
    batch_ = {};
    wake_.notify_all();
  }

  // The attempt ended without a listing: stop storing. What was stored stays.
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
  static asio::awaitable<bool> finished(const std::shared_ptr<ListingPipeline>& self) {
    return runtime::Signal::wait(std::shared_ptr<runtime::Signal>(self, &self->done_));
  }

  // The page the store thread left; nothing when it gave up.
  std::optional<std::vector<records::MessageSummary>> take_page() {
    std::lock_guard guard(lock_);
    return std::move(page_);
  }

 private:
  enum class Phase { running, concluded, aborted };

  void run_store() {
    ListingCacheWriter writer(account_id_, mailbox_, forget_first_, limit_);
    std::vector<records::MessageSummary> summaries;
    summaries.reserve(kBatch);
    std::optional<std::vector<records::MessageSummary>> page;
    for (;;) {
      std::deque<std::vector<imap::FetchData>> work;
      std::optional<Conclusion> conclusion;
      {
        std::unique_lock guard(lock_);
        const bool woke = wake_.wait_for(guard, patience(), [&] { return !queue_.empty() || phase_ != Phase::running; });
        if (!woke || phase_ == Phase::aborted) break;
        work.swap(queue_);
        // The conclusion comes after the last batch; act on it once the queue is drained.
        if (phase_ == Phase::concluded) conclusion = std::move(conclusion_);
      }
      for (std::vector<imap::FetchData>& batch : work) {
        summaries.clear();
        for (const imap::FetchData& item : batch) {
          if (auto m = summary_from_fetch(item, mailbox_)) summaries.push_back(std::move(*m));
        }
        batch.clear();
        writer.store(summaries);
        if (batch.capacity() >= kBatch) {
          std::lock_guard guard(lock_);
          if (spare_.size() < kSpareBatches) spare_.push_back(std::move(batch));
        }
      }
      if (conclusion) {
        page = writer.finish(conclusion->all_uids, conclusion->flag_sets, conclusion->fallback_highest_uid,
                             conclusion->base_count, conclusion->uid_validity, conclusion->uid_next);
        break;
      }
    }
    {
      std::lock_guard guard(lock_);
      page_ = std::move(page);
    }
    done_.set();
  }

  const std::string account_id_;
  const std::string mailbox_;
  const bool forget_first_;
  const std::uint32_t limit_;
  std::vector<imap::FetchData> batch_;  // the strand's, not yet handed over

  std::mutex lock_;  // guards what follows; never held across a wait for the network
  std::condition_variable wake_;
  std::deque<std::vector<imap::FetchData>> queue_;
  std::vector<std::vector<imap::FetchData>> spare_;  // emptied batches, their memory kept for the next ones
  Phase phase_ = Phase::running;
  std::optional<Conclusion> conclusion_;
  std::optional<std::vector<records::MessageSummary>> page_;
  runtime::Signal done_;  // the store thread is finished; page_ is final
};

// Owns an attempt's pipeline; stops it unless the listing took it over, so
// that a failed or abandoned attempt never leaves the store thread waiting.
class PipelineHandle {
 public:
  PipelineHandle() = default;
  explicit PipelineHandle(std::shared_ptr<ListingPipeline> p) : p_(std::move(p)) {}
  PipelineHandle(PipelineHandle&& other) noexcept : p_(std::move(other.p_)) {}
  PipelineHandle& operator=(PipelineHandle&& other) noexcept {
    if (this != &other) {
      if (p_) p_->abort();
      p_ = std::move(other.p_);
    }
    return *this;
  }
  PipelineHandle(const PipelineHandle&) = delete;
  PipelineHandle& operator=(const PipelineHandle&) = delete;
  ~PipelineHandle() {
    if (p_) p_->abort();
  }
  ListingPipeline* get() const { return p_.get(); }
  std::shared_ptr<ListingPipeline> release() { return std::move(p_); }

 private:
  std::shared_ptr<ListingPipeline> p_;
};

// What one listing call knows before it talks to the server.
struct ListingCall {
  std::string account_id;
  std::string mailbox;
  std::optional<std::string> start_after_uid;
  ListingState cached;
  bool first_listing = true;
  std::uint32_t limit = 0;
};

// What the synchronisation step brings back from the server.
struct ListingSync {
  PipelineHandle pipeline;  // set when a FETCH was sent
  // Fetched items above the base (the cached highest UID, or 0 when the
  // mailbox starts afresh), summary or not.
  std::uint64_t new_count = 0;
  std::optional<std::vector<std::uint32_t>> all_uids;
  std::optional<FlagSets> flag_sets;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
};

bool validity_changed(const ListingState& cached, std::uint32_t uid_validity) {
  return cached.uid_validity != 0 && cached.uid_validity != uid_validity;
}

// start_after_uid as a decimal number, 1 when it is not one. The sum is
// capped: a start past the UID range is refused by the set check anyway.
std::string range_after(const std::string& start_after_uid) {
  std::uint64_t n = 1;
  if (!start_after_uid.empty() && start_after_uid.size() <= 20 &&
      start_after_uid.find_first_not_of("0123456789") == std::string::npos) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : start_after_uid) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + digit;
    }
    if (!overflow) n = v;
  }
  const std::uint64_t first = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  return fmt::format("{}:*", first);
}

// Counts and forwards each FETCH response as it arrives. Only messages above
// `base` are new: "{base+1}:*" still names the last message when nothing is
// above it (RFC 3501 section 6.4.8), and that one is neither counted nor
// stored again.
std::function<void(imap::FetchData&&)> forward_new(ListingPipeline* pipeline, std::uint64_t* new_count,
                                                   std::uint32_t base) {
  return [pipeline, new_count, base](imap::FetchData&& item) {
    if (!item.uid || *item.uid <= base) return;
    ++*new_count;
    pipeline->push(std::move(item));
  };
}

// The IMAP steps of one attempt (RFC 3501 sections 6.3.1, 6.4.4, 6.4.5, 6.4.8).
asio::awaitable<imap::ImapResult<ListingSync>> sync_steps(std::shared_ptr<const ListingCall> call,
                                                          imap::Session& session) {
  auto select = session.select(call->mailbox);
  auto selected = co_await std::move(select);
  if (!selected) co_return std::unexpected(selected.error());
  ListingSync out;
  out.uid_validity = selected->uid_validity.value_or(0);
  out.uid_next = selected->uid_next.value_or(0);

  const ListingState& cached = call->cached;
  const bool changed = validity_changed(cached, out.uid_validity);
  const std::uint32_t base = changed ? 0 : cached.highest_uid;
  const bool quick = !changed && base != 0 && !call->first_listing;

  // Nothing can be new while UIDNEXT has not grown. A server that sends no
  // UIDNEXT gives 0 here, whose predecessor wraps to the top and never matches.
  const bool nothing_new =
      quick && cached.uidnext != 0 && static_cast<std::uint32_t>(out.uid_next - 1) < cached.uidnext;
  if (!nothing_new) {
    std::string range;
    if (base != 0) {
      range = fmt::format("{}:*", static_cast<std::uint64_t>(base) + 1);
    } else if (call->start_after_uid) {
      range = range_after(*call->start_after_uid);
    } else {
      range = "1:*";
    }
    auto pipeline = std::make_shared<ListingPipeline>(call->account_id, call->mailbox, changed, call->limit);
    if (!ListingPipeline::start(pipeline)) {
      co_return imap::imap_fail(imap::ErrorKind::io, runtime::kBlockingPoolClosed);
    }
    out.pipeline = PipelineHandle(pipeline);
    // Every message in the range is fetched and stored; only the reply is cut to the limit.
    auto fetch = session.uid_fetch_each(range, kSummaryFetchItems, forward_new(pipeline.get(), &out.new_count, base));
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return std::unexpected(fetched.error());
    pipeline->flush();
  }

  // The flag state of every cached message, from three searches; any failure
  // drops the reconciliation, not the listing.
  FlagSets sets;
  bool sets_ok = true;
  const std::array<std::string_view, 3> criteria = {"UNSEEN", "FLAGGED", "ANSWERED"};
  const std::array<UidSet*, 3> into = {&sets.unseen, &sets.flagged, &sets.answered};
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    auto op = session.uid_search(criteria[i]);
    auto found = co_await std::move(op);
    if (found) {
      *into[i] = UidSet(std::move(*found));
    } else {
      sets_ok = false;
    }
  }
  if (sets_ok) out.flag_sets = std::move(sets);

  // The complete UID list prunes what vanished; it is skipped only when the
  // cached count plus what is new accounts for every message.
  const std::uint64_t expected =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(cached.msg_count) + out.new_count, kMaxU32);
  const bool counts_agree = quick && cached.msg_count != 0 && expected == selected->exists;
  if (!counts_agree) {
    auto op = session.uid_search("ALL");
    auto all = co_await std::move(op);
    if (all) out.all_uids = std::move(*all);
  }
  co_return out;
}

// Built outside any coroutine body (GCC 12 and captures in coroutines).
ImapSteps<ListingSync> listing_steps(std::shared_ptr<const ListingCall> call) {
  return [call](imap::Session& session) { return sync_steps(call, session); };
}

auto load_state_job(std::string account_id, std::string mailbox) {
  return [account_id = std::move(account_id), mailbox = std::move(mailbox)] {
    return cache_load_listing_state(account_id, mailbox);
  };
}

auto read_listing_job(std::string account_id, std::string mailbox, std::uint32_t limit) {
  return [account_id = std::move(account_id), mailbox = std::move(mailbox), limit] {
    return cache_read_listing(account_id, mailbox, limit);
  };
}

// Nothing was fetched (UIDNEXT had not grown): the flags, the prune and the
// state row only.
auto sync_job(std::shared_ptr<const ListingCall> call, std::shared_ptr<const Conclusion> c) {
  return [call, c] {
    return cache_sync_listing(call->account_id, call->mailbox, {}, c->all_uids, c->flag_sets, c->fallback_highest_uid,
                              c->base_count, c->uid_validity, c->uid_next, call->limit);
  };
}

asio::awaitable<std::vector<records::MessageSummary>> cached_listing(std::shared_ptr<const ListingCall> call) {
  auto read = runtime::run_blocking(read_listing_job(call->account_id, call->mailbox, call->limit));
  auto listed = co_await std::move(read);
  if (!listed) co_return std::vector<records::MessageSummary>{};
  co_return std::move(*listed);
}

}  // namespace

asio::awaitable<Result<std::vector<records::MessageSummary>>> ImapAdapter::list_messages(
    std::string_view mailbox, std::optional<std::string_view> start_after_uid, std::uint32_t limit) const {
  auto call = std::make_shared<ListingCall>();
  call->account_id = account_id;
  call->mailbox = std::string(mailbox);
  if (start_after_uid) call->start_after_uid = std::string(*start_after_uid);
  call->limit = limit;

  auto load = runtime::run_blocking(load_state_job(account_id, call->mailbox));
  auto loaded = co_await std::move(load);
  if (loaded) call->cached = *loaded;

  const std::string key = fmt::format("{}|{}", account_id, call->mailbox);
  call->first_listing = !fully_listed_mailboxes().contains(key);

  auto run = run_imap_operation<ListingSync>(*this, listing_steps(call));
  auto synced = co_await std::move(run);
  if (!synced) {
    // Offline, refused or timed out: the last known state instead of an error.
    auto offline = cached_listing(call);
    co_return co_await std::move(offline);
  }

  // The session is back in the pool. A changed UIDVALIDITY made the store
  // thread drop the mailbox's rows first; the new summaries are above 0 then.
  auto c = std::make_shared<Conclusion>();
  c->all_uids = std::move(synced->all_uids);
  c->flag_sets = std::move(synced->flag_sets);
  // A changed UIDVALIDITY starts the mailbox afresh: the old highest UID and
  // the old count say nothing about the new one.
  const bool changed = validity_changed(call->cached, synced->uid_validity);
  c->fallback_highest_uid = changed ? 0 : call->cached.highest_uid;
  c->base_count = changed ? 0 : call->cached.msg_count;
  c->uid_validity = synced->uid_validity;
  c->uid_next = synced->uid_next;
  const bool complete = c->all_uids.has_value();

  std::optional<std::vector<records::MessageSummary>> page;
  if (std::shared_ptr<ListingPipeline> pipeline = synced->pipeline.release()) {
    pipeline->conclude(std::move(*c));
    // The store thread is waited for no longer than it waits for work itself.
    auto finished = ListingPipeline::finished(pipeline);
    auto bounded = runtime::with_deadline(std::move(finished), ListingPipeline::patience());
    auto ended = co_await std::move(bounded);
    if (ended && *ended) page = pipeline->take_page();
  } else {
    auto sync = runtime::run_blocking(sync_job(call, c));
    auto synced_cache = co_await std::move(sync);
    if (synced_cache) page = std::move(*synced_cache);
  }
  if (complete) fully_listed_mailboxes().insert(key);
  if (page) co_return std::move(*page);
  // The cache work did not finish: the last known state instead.
  auto fallback = cached_listing(call);
  co_return co_await std::move(fallback);
}

}  // namespace velto::mail
