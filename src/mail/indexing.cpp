// Account indexing on one pooled session, each exchange bounded by how long
// the server stays silent.
#include "mail/indexing.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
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
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"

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
  co_return std::move(**r);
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

// The three cache jobs of one mailbox, built outside any coroutine body.
auto load_state_job(TaskScope scope, std::string account_id, std::string mailbox) {
  return cache_job<IndexState>(std::move(scope), [account_id = std::move(account_id), mailbox = std::move(mailbox)] {
    return cache_load_index_state(account_id, mailbox);
  });
}

auto forget_job(TaskScope scope, std::string account_id, std::string mailbox) {
  return cache_write(std::move(scope), [account_id = std::move(account_id), mailbox = std::move(mailbox)] {
    cache_forget_mailbox(account_id, mailbox);
  });
}

struct StoreArgs {
  std::string account_id;
  std::string mailbox;
  std::vector<records::MessageSummary> summaries;
  std::optional<std::vector<std::uint32_t>> all_uids;
  std::uint32_t uid_validity = 0;
  std::uint32_t base = 0;
  std::uint32_t uid_next = 0;
};

auto store_job(TaskScope scope, StoreArgs args) {
  return cache_write(std::move(scope), [args = std::move(args)] {
    std::optional<std::uint32_t> count;
    if (args.all_uids) count = static_cast<std::uint32_t>(args.all_uids->size());
    cache_store_index(args.account_id, args.mailbox, args.summaries, args.all_uids, args.uid_validity, args.base,
                      args.uid_next, count);
  });
}

// The summaries of the items above `base` that carry an envelope; their flags
// are left for the flag refresh.
std::vector<records::MessageSummary> new_summaries(const std::vector<imap::FetchData>& items, std::uint32_t base,
                                                   std::string_view mailbox) {
  std::vector<records::MessageSummary> out;
  out.reserve(items.size());
  for (const imap::FetchData& item : items) {
    if (!item.uid || *item.uid <= base) continue;
    auto summary = summary_from_fetch(item, mailbox);
    if (!summary) continue;
    summary->flags.clear();
    out.push_back(std::move(*summary));
  }
  return out;
}

void apply_flags(std::vector<records::MessageSummary>& summaries, const std::vector<std::uint32_t>& uids,
                 const std::vector<imap::FetchData>& items) {
  std::unordered_map<std::uint32_t, std::size_t> at;
  at.reserve(uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i) at.emplace(uids[i], i);
  for (const imap::FetchData& item : items) {
    if (!item.uid) continue;
    auto it = at.find(*item.uid);
    if (it != at.end()) summaries[it->second].flags = fetch_flag_words(item);
  }
}

constexpr std::string_view kStopped = "indexing stopped";

// One mailbox; gives the number of summaries stored, or the text that ends
// the indexing. A mailbox the server refuses gives 0.
asio::awaitable<Result<std::uint64_t>> index_one(const ImapAdapter& adapter, const TaskScope& scope,
                                                 imap::Session& session, const std::string& name) {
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

  auto loading = runtime::run_blocking(load_state_job(scope, adapter.account_id, name));
  const Result<IndexState> loaded = co_await std::move(loading);
  const IndexState cached = loaded ? *loaded : IndexState{};
  if (cached.uid_validity != 0 && cached.uid_validity != uid_validity) {
    auto forgetting = runtime::run_blocking(forget_job(scope, adapter.account_id, name));
    (void)co_await std::move(forgetting);
  }
  if (scope.stopping()) co_return fail(std::string(kStopped));
  const std::uint32_t base = cached.uid_validity == uid_validity ? cached.highest_uid : 0;
  const std::string range = base != 0 ? fmt::format("{}:*", std::uint64_t{base} + 1) : std::string("1:*");

  auto fetch_op = session.uid_fetch(range, kSummaryFetchItems);
  auto fetch_step = exchange(std::move(fetch_op), session, fmt::format("UID FETCH {}", name));
  auto fetched = co_await std::move(fetch_step);
  if (scope.stopping()) co_return fail(std::string(kStopped));
  if (!fetched) {
    if (fetched.error().fatal) co_return fail(std::move(fetched.error().text));
    co_return 0;
  }
  std::vector<records::MessageSummary> summaries = new_summaries(*fetched, base, name);
  fetched->clear();
  fetched->shrink_to_fit();

  if (!summaries.empty()) {
    std::vector<std::uint32_t> uids;
    uids.reserve(summaries.size());
    for (const auto& s : summaries) uids.push_back(stored_uid_from_text(s.uid));
    // Written as ranges: a plain list of every new UID would pass the
    // server's command-line limit for a large mailbox and lose every flag.
    // Named: the exchange reads it (as a view) only once it is awaited.
    const std::string uid_set = compact_uid_set(uids);
    auto flags_op = session.uid_fetch(uid_set, "FLAGS");
    auto flags_step = exchange(std::move(flags_op), session, fmt::format("UID FETCH FLAGS {}", name));
    auto flags = co_await std::move(flags_step);
    if (scope.stopping()) co_return fail(std::string(kStopped));
    if (flags) {
      apply_flags(summaries, uids, *flags);
    } else if (flags.error().fatal) {
      co_return fail(std::move(flags.error().text));
    }
  }

  auto search_op = session.uid_search("ALL");
  auto search_step = exchange(std::move(search_op), session, fmt::format("UID SEARCH {}", name));
  auto searched = co_await std::move(search_step);
  if (scope.stopping()) co_return fail(std::string(kStopped));
  std::optional<std::vector<std::uint32_t>> all_uids;
  if (searched) {
    all_uids = std::move(*searched);
  } else if (searched.error().fatal) {
    co_return fail(std::move(searched.error().text));
  }

  const std::uint64_t count = summaries.size();
  StoreArgs args{adapter.account_id, name, std::move(summaries), std::move(all_uids), uid_validity, base, uid_next};
  auto storing = runtime::run_blocking(store_job(scope, std::move(args)));
  (void)co_await std::move(storing);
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

}  // namespace velto::mail
