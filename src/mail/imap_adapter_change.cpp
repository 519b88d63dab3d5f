// The adapter operations that change messages on the server: replacing flags,
// copying, moving (UID MOVE, RFC 6851, or copy + \Deleted + expunge where the
// server refuses it), deleting (to the trash folder, or for good) and
// appending. Each checks its input before a session is taken, runs its server
// steps under the operation runner, and never repeats an attempt once the
// server may have stored something (a UID COPY written, an APPEND literal
// sent).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_protocol_log.hpp"
#include "mail/imap_runner.hpp"
#include "mail/message_changes.hpp"
#include "runtime/runtime.hpp"

namespace velto::mail {
namespace {

using Clock = std::chrono::steady_clock;
using imap::ImapResult;
using imap::Session;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::unexpected<Error> refused(const imap::ImapError& e) { return fail(e.display()); }

// --- server steps; each job holds copies of what the attempt needs ---

struct FlagJob {
  std::string mailbox;
  std::string uid_set;
  std::vector<std::string> flags;  // already IMAP flags
};

// RFC 3501 section 6.4.6: the plain FLAGS form replaces the whole flag set.
asio::awaitable<ImapResult<void>> store_flags_steps(std::shared_ptr<const FlagJob> job, Session& s) {
  auto select = s.select(job->mailbox);
  if (auto r = co_await std::move(select); !r) co_return std::unexpected(r.error());
  auto store = s.uid_store(job->uid_set, imap::StoreMode::replace, job->flags);
  if (auto r = co_await std::move(store); !r) co_return std::unexpected(r.error());
  co_return ImapResult<void>{};
}

ImapSteps<void> store_flags(std::shared_ptr<const FlagJob> job) {
  return [job](Session& s) { return store_flags_steps(job, s); };
}

// UID COPY (RFC 3501 section 6.4.7). The point is passed once the command is
// written: from then on the server may hold the copies.
asio::awaitable<ImapResult<void>> copy_to(Session& s, const std::string& uid_set, const std::string& target,
                                          const std::shared_ptr<NoRetryPoint>& point) {
  const imap::Command command = imap::cmd::uid_copy(uid_set, target);
  auto issue = s.issue(command);
  auto tag = co_await std::move(issue);
  if (!tag) co_return std::unexpected(tag.error());
  point->pass();
  auto collect = s.collect(*tag);
  if (auto r = co_await std::move(collect); !r) co_return std::unexpected(r.error());
  co_return ImapResult<void>{};
}

// \Deleted on the set, then the expunge. A server that named UIDPLUS gets
// UID EXPUNGE (RFC 4315 section 2.1) on the same set, so messages that
// another client marked \Deleted in this mailbox stay; plain EXPUNGE removes
// every \Deleted message and is kept only for servers without it.
asio::awaitable<ImapResult<void>> flag_and_expunge(Session& s, const std::string& uid_set) {
  const std::vector<std::string> deleted = {"\\Deleted"};
  auto store = s.uid_store(uid_set, imap::StoreMode::add, deleted);
  if (auto r = co_await std::move(store); !r) co_return std::unexpected(r.error());
  if (s.has_capability("UIDPLUS")) {
    auto expunge = s.uid_expunge(uid_set);
    if (auto r = co_await std::move(expunge); !r) co_return std::unexpected(r.error());
  } else {
    auto expunge = s.expunge();
    if (auto r = co_await std::move(expunge); !r) co_return std::unexpected(r.error());
  }
  co_return ImapResult<void>{};
}

struct CopyJob {
  std::string mailbox;
  std::string uid_set;
  std::string target;
  std::shared_ptr<NoRetryPoint> point;
};

asio::awaitable<ImapResult<void>> copy_steps(std::shared_ptr<const CopyJob> job, Session& s) {
  auto select = s.select(job->mailbox);
  if (auto r = co_await std::move(select); !r) co_return std::unexpected(r.error());
  auto copy = copy_to(s, job->uid_set, job->target, job->point);
  co_return co_await std::move(copy);
}

ImapSteps<void> copy_messages(std::shared_ptr<const CopyJob> job) {
  return [job](Session& s) { return copy_steps(job, s); };
}

// A move, or a delete (to the trash folder, or in place when there is no
// target). `op` names the log lines: "move_batch" or "delete_batch".
struct RemovalJob {
  std::string op;
  std::string mailbox;
  std::string uid_set;
  std::size_t count = 0;
  std::optional<std::string> target;
  std::shared_ptr<std::atomic<std::int8_t>> move_support;
  std::shared_ptr<NoRetryPoint> point;
};

asio::awaitable<ImapResult<void>> removal_steps(std::shared_ptr<const RemovalJob> job, Session& s) {
  const auto select_start = Clock::now();
  auto select = s.select(job->mailbox);
  if (auto r = co_await std::move(select); !r) co_return std::unexpected(r.error());
  const auto select_ms = ms_since(select_start);

  if (!job->target) {
    auto in_place = flag_and_expunge(s, job->uid_set);
    co_return co_await std::move(in_place);
  }
  const std::string& target = *job->target;

  if (job->move_support->load() != static_cast<std::int8_t>(MoveSupport::refused)) {
    const auto move_start = Clock::now();
    auto move = s.uid_move(job->uid_set, target);
    auto moved = co_await std::move(move);
    if (moved) {
      job->move_support->store(static_cast<std::int8_t>(MoveSupport::supported));
      imap_log_line(fmt::format("[{}] uid_mv OK {} uids {} -> {} (SELECT {}ms + MOVE {}ms)", job->op, job->count,
                                job->mailbox, target, select_ms, ms_since(move_start)));
      co_return ImapResult<void>{};
    }
    if (!is_move_refusal(moved.error())) co_return std::unexpected(moved.error());
    job->move_support->store(static_cast<std::int8_t>(MoveSupport::refused));
    imap_log_line(fmt::format("[{}] UID MOVE not supported ({}), falling back to COPY+STORE+EXPUNGE", job->op,
                              ascii_lower(moved.error().display())));
  }

  if (job->op == "delete_batch") {
    imap_log_line(fmt::format("[delete_batch] {}: UID COPY {} -> {} (quoted)", job->mailbox, job->uid_set, target));
  }
  auto copy = copy_to(s, job->uid_set, target, job->point);
  if (auto r = co_await std::move(copy); !r) co_return std::unexpected(r.error());
  auto rest = flag_and_expunge(s, job->uid_set);
  co_return co_await std::move(rest);
}

ImapSteps<void> remove_messages(std::shared_ptr<const RemovalJob> job) {
  return [job](Session& s) { return removal_steps(job, s); };
}

struct AppendJob {
  std::string mailbox;
  std::vector<std::string> flags;  // already IMAP flags
  std::optional<std::string> date;
  std::string_view message;  // the caller's bytes, alive until the operation has ended
  std::shared_ptr<NoRetryPoint> point;
};

asio::awaitable<ImapResult<void>> append_steps(std::shared_ptr<const AppendJob> job, Session& s) {
  auto append = append_message(s, job->mailbox, job->flags, job->date, job->message, job->point);
  co_return co_await std::move(append);
}

ImapSteps<void> append_to(std::shared_ptr<const AppendJob> job) {
  return [job](Session& s) { return append_steps(job, s); };
}

// Drops the rows of moved or deleted messages from the account cache. Its
// outcome never changes the operation's: the cache only mirrors the server.
// Built outside a coroutine body (GCC 12 mishandles init-captures in one).
auto forget_job(std::string account_id, std::string mailbox, std::vector<std::uint32_t> uids) {
  return [account_id = std::move(account_id), mailbox = std::move(mailbox), uids = std::move(uids)]() {
    cache_forget_messages(account_id, mailbox, uids);
  };
}

asio::awaitable<void> forget_in_cache(std::string account_id, std::string mailbox, std::vector<std::uint32_t> uids) {
  auto job = forget_job(std::move(account_id), std::move(mailbox), std::move(uids));
  auto run = runtime::run_blocking(std::move(job));
  (void)co_await std::move(run);
}

// The trash folder's lookup, for the adapter's once-only cell.
auto trash_lookup(const ImapAdapter& adapter) {
  return [&adapter]() { return resolve_trash_folder(adapter); };
}

}  // namespace

// --- flags ---

asio::awaitable<Result<void>> ImapAdapter::set_flags(std::string_view mailbox, std::string_view uid,
                                                     const std::vector<std::string>& flags) const {
  auto job = std::make_shared<FlagJob>();
  job->mailbox = std::string(mailbox);
  job->uid_set = std::string(uid);
  job->flags = imap_flag_names(flags);
  if (auto ok = check_mailbox_name(job->mailbox); !ok) co_return refused(ok.error());
  if (auto ok = check_uid_set(job->uid_set); !ok) co_return refused(ok.error());
  if (auto ok = check_flags(job->flags); !ok) co_return refused(ok.error());
  auto run = run_imap_operation(*this, store_flags(std::move(job)));
  co_return co_await std::move(run);
}

asio::awaitable<Result<void>> ImapAdapter::set_flags_batch(std::string_view mailbox,
                                                           const std::vector<std::string>& uids,
                                                           const std::vector<std::string>& flags) const {
  if (uids.empty()) co_return Result<void>{};
  // Named: set_flags reads its texts only once it is awaited.
  const std::string uid_set = join_uid_set(uids);
  auto op = set_flags(mailbox, uid_set, flags);
  co_return co_await std::move(op);
}

// --- copy ---

asio::awaitable<Result<void>> ImapAdapter::copy_messages_batch(std::string_view mailbox,
                                                               const std::vector<std::string>& uids,
                                                               std::string_view target) const {
  if (uids.empty()) co_return Result<void>{};
  auto job = std::make_shared<CopyJob>();
  job->mailbox = std::string(mailbox);
  job->uid_set = join_uid_set(uids);
  job->target = std::string(target);
  job->point = std::make_shared<NoRetryPoint>();
  if (auto ok = check_mailbox_name(job->mailbox); !ok) co_return refused(ok.error());
  if (auto ok = check_uid_set(job->uid_set); !ok) co_return refused(ok.error());
  if (auto ok = check_mailbox_name(job->target); !ok) co_return refused(ok.error());
  RunOptions options{job->point};
  auto run = run_imap_operation(*this, copy_messages(std::move(job)), std::move(options));
  co_return co_await std::move(run);
}

// --- move ---

asio::awaitable<Result<void>> ImapAdapter::move_messages_batch(std::string_view mailbox,
                                                               const std::vector<std::string>& uids,
                                                               std::string_view target) const {
  if (uids.empty()) co_return Result<void>{};
  auto job = std::make_shared<RemovalJob>();
  job->op = "move_batch";
  job->mailbox = std::string(mailbox);
  job->uid_set = join_uid_set(uids);
  job->count = uids.size();
  job->target = std::string(target);
  job->move_support = move_support;
  job->point = std::make_shared<NoRetryPoint>();
  if (auto ok = check_mailbox_name(job->mailbox); !ok) co_return refused(ok.error());
  if (auto ok = check_uid_set(job->uid_set); !ok) co_return refused(ok.error());
  if (auto ok = check_mailbox_name(*job->target); !ok) co_return refused(ok.error());
  RunOptions options{job->point};
  auto run = run_imap_operation(*this, remove_messages(job), std::move(options));
  auto done = co_await std::move(run);
  if (!done) co_return done;
  auto forget = forget_in_cache(account_id, job->mailbox, cache_uids_of(uids));
  co_await std::move(forget);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ImapAdapter::move_message(std::string_view mailbox, std::string_view uid,
                                                        std::string_view target) const {
  const std::vector<std::string> one = {std::string(uid)};
  auto op = ImapAdapter::move_messages_batch(mailbox, one, target);
  co_return co_await std::move(op);
}

// --- delete ---

asio::awaitable<Result<void>> ImapAdapter::delete_messages_batch(std::string_view mailbox,
                                                                 const std::vector<std::string>& uids) const {
  if (uids.empty()) co_return Result<void>{};
  auto job = std::make_shared<RemovalJob>();
  job->op = "delete_batch";
  job->mailbox = std::string(mailbox);
  job->uid_set = join_uid_set(uids);
  job->count = uids.size();
  job->move_support = move_support;
  job->point = std::make_shared<NoRetryPoint>();
  if (auto ok = check_mailbox_name(job->mailbox); !ok) co_return refused(ok.error());
  if (auto ok = check_uid_set(job->uid_set); !ok) co_return refused(ok.error());

  // Looked up once per adapter. A failed lookup fails this delete with its
  // text and leaves the cell empty, so the next delete looks again: it must
  // never turn into a delete for good.
  auto lookup = trash_lookup(*this);
  auto filled = trash_folder->get_or_try_init(std::move(lookup));
  auto trash = co_await std::move(filled);
  if (!trash) co_return std::unexpected(trash.error());
  const std::optional<std::string>& folder = **trash;
  if (folder && !ascii_iequals(*folder, job->mailbox)) job->target = *folder;

  RunOptions options{job->point};
  auto run = run_imap_operation(*this, remove_messages(job), std::move(options));
  auto done = co_await std::move(run);
  if (!done) co_return done;
  auto forget = forget_in_cache(account_id, job->mailbox, cache_uids_of(uids));
  co_await std::move(forget);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ImapAdapter::delete_message(std::string_view mailbox, std::string_view uid) const {
  const std::vector<std::string> one = {std::string(uid)};
  auto op = ImapAdapter::delete_messages_batch(mailbox, one);
  co_return co_await std::move(op);
}

// --- append ---

asio::awaitable<Result<void>> ImapAdapter::append_message(std::string_view mailbox, std::string_view raw,
                                                          const std::vector<std::string>& flags) const {
  auto job = std::make_shared<AppendJob>();
  job->mailbox = std::string(mailbox);
  job->flags = imap_flag_names(flags);
  job->date = append_date_of(raw);
  job->message = raw;
  job->point = std::make_shared<NoRetryPoint>();
  if (auto ok = check_mailbox_name(job->mailbox); !ok) co_return refused(ok.error());
  if (auto ok = check_flags(job->flags); !ok) co_return refused(ok.error());
  RunOptions options{job->point};
  auto run = run_imap_operation(*this, append_to(std::move(job)), std::move(options));
  co_return co_await std::move(run);
}

}  // namespace velto::mail
