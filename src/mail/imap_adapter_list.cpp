// The message listing: brings the account cache up to date for one mailbox
// on a pooled session (new messages fetched, flags reconciled, vanished
// messages pruned) and answers from the cache, highest UID first. It never
// fails: when the server cannot be reached the cached listing stands in.
#include <algorithm>
#include <array>
#include <cstdint>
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
#include "runtime/runtime.hpp"

namespace velto::mail {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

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

// What one listing call knows before it talks to the server.
struct ListingCall {
  std::string mailbox;
  std::optional<std::string> start_after_uid;
  ListingState cached;
  bool first_listing = true;
};

// What the synchronisation step brings back from the server.
struct ListingSync {
  std::vector<imap::FetchData> fetched;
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
std::string range_after(const std::optional<std::string>& start_after_uid) {
  std::uint64_t n = 1;
  std::string_view text = *start_after_uid;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos && text.size() <= 20) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : text) {
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + digit;
    }
    if (!overflow) n = v;
  }
  std::uint64_t first = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  return fmt::format("{}:*", first);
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
  const bool nothing_new = quick && cached.uidnext != 0 && static_cast<std::uint32_t>(out.uid_next - 1) < cached.uidnext;
  if (!nothing_new) {
    std::string range;
    if (base != 0) {
      range = fmt::format("{}:*", static_cast<std::uint64_t>(base) + 1);
    } else if (call->start_after_uid) {
      range = range_after(call->start_after_uid);
    } else {
      range = "1:*";
    }
    // Every message in the range is fetched and stored; only the reply is cut to the limit.
    auto fetch = session.uid_fetch(range, kSummaryFetchItems);
    auto items = co_await std::move(fetch);
    if (!items) co_return std::unexpected(items.error());
    out.fetched = std::move(*items);
  }

  // The flag state of every cached message, from three searches; any failure
  // drops the reconciliation, not the listing.
  FlagSets sets;
  bool sets_ok = true;
  const std::array<std::string_view, 3> criteria = {"UNSEEN", "FLAGGED", "ANSWERED"};
  const std::array<std::unordered_set<std::uint32_t>*, 3> into = {&sets.unseen, &sets.flagged, &sets.answered};
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    auto op = session.uid_search(criteria[i]);
    auto found = co_await std::move(op);
    if (found) {
      into[i]->insert(found->begin(), found->end());
    } else {
      sets_ok = false;
    }
  }
  if (sets_ok) out.flag_sets = std::move(sets);

  // The complete UID list prunes what vanished; it is skipped only when the
  // cached count plus what is new accounts for every message.
  std::uint64_t new_count = 0;
  for (const imap::FetchData& item : out.fetched) {
    if (item.uid && *item.uid > base) ++new_count;
  }
  const std::uint64_t expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(cached.msg_count) + new_count, kMaxU32);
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

auto forget_job(std::string account_id, std::string mailbox) {
  return [account_id = std::move(account_id), mailbox = std::move(mailbox)] {
    cache_forget_mailbox(account_id, mailbox);
  };
}

struct SyncInput {
  std::string account_id;
  std::string mailbox;
  std::vector<records::MessageSummary> summaries;
  ListingSync sync;
  std::uint32_t threshold = 0;
  std::uint32_t base_count = 0;
  std::uint32_t limit = 0;
};

// The job only reads its input, so the caller can still fall back on the
// summaries when the job never ran.
auto sync_listing_job(std::shared_ptr<const SyncInput> in) {
  return [in] {
    return cache_sync_listing(in->account_id, in->mailbox, in->summaries, in->sync.all_uids, in->sync.flag_sets,
                              in->threshold, in->base_count, in->sync.uid_validity, in->sync.uid_next, in->limit);
  };
}

std::vector<records::MessageSummary> newest_first(std::vector<records::MessageSummary> summaries, std::uint32_t limit) {
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return uid_text_sorts_before(a.uid, b.uid); });
  if (summaries.size() > limit) summaries.resize(limit);
  return summaries;
}

}  // namespace

asio::awaitable<Result<std::vector<records::MessageSummary>>> ImapAdapter::list_messages(
    std::string_view mailbox, std::optional<std::string_view> start_after_uid, std::uint32_t limit) const {
  auto call = std::make_shared<ListingCall>();
  call->mailbox = std::string(mailbox);
  if (start_after_uid) call->start_after_uid = std::string(*start_after_uid);

  auto load = runtime::run_blocking(load_state_job(account_id, call->mailbox));
  auto loaded = co_await std::move(load);
  if (loaded) call->cached = *loaded;

  const std::string key = fmt::format("{}|{}", account_id, call->mailbox);
  call->first_listing = !fully_listed_mailboxes().contains(key);
  const ListingState cached = call->cached;

  auto run = run_imap_operation<ListingSync>(*this, listing_steps(call));
  auto synced = co_await std::move(run);
  if (!synced) {
    // Offline, refused or timed out: the last known state instead of an error.
    auto read = runtime::run_blocking(read_listing_job(account_id, call->mailbox, limit));
    auto offline = co_await std::move(read);
    if (!offline) co_return std::vector<records::MessageSummary>{};
    co_return std::move(*offline);
  }

  // The session is back in the pool; what follows is cache work.
  std::uint32_t threshold = cached.highest_uid;
  if (validity_changed(cached, synced->uid_validity)) {
    auto forget = runtime::run_blocking(forget_job(account_id, call->mailbox));
    (void)co_await std::move(forget);
    threshold = 0;
  }

  auto in = std::make_shared<SyncInput>();
  in->account_id = account_id;
  in->mailbox = call->mailbox;
  in->summaries.reserve(synced->fetched.size());
  for (const imap::FetchData& item : synced->fetched) {
    if (!item.uid || *item.uid <= threshold) continue;
    if (auto m = summary_from_fetch(item, call->mailbox)) in->summaries.push_back(std::move(*m));
  }
  synced->fetched.clear();
  const bool complete = synced->all_uids.has_value();
  in->sync = std::move(*synced);
  in->threshold = threshold;
  in->base_count = cached.msg_count;
  in->limit = limit;

  auto store = runtime::run_blocking(sync_listing_job(in));
  auto stored = co_await std::move(store);
  if (complete) fully_listed_mailboxes().insert(key);
  // A job that never ran leaves the fresh summaries, cut to the limit as the
  // cache would have cut them.
  if (!stored) co_return newest_first(in->summaries, limit);
  co_return std::move(*stored);
}

}  // namespace velto::mail
