// The operation runner: acquisition, deadline, one retry, and the error texts.
#include "mail/imap_runner.hpp"

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/offline_switch.hpp"
#include "imap/session.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/mailbox_names.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"

namespace velto::mail {
namespace {

// Runs a caller's IMAP steps on a pooled session, at most twice. Each attempt checks out a
// session, runs the steps against the imap_op deadline and sorts the outcome into ok, failed or
// timed out; a failed checkout travels separately, as the Result's error, and ends the run without
// another try. The runner reads the first outcome to choose between success, an immediate error
// and a second attempt. The guard dies with its attempt, so its permit is given back before the
// retry asks for one.
enum class AttemptEnd { ok, failed, timed_out };

struct Attempt {
  AttemptEnd end = AttemptEnd::ok;
  imap::ImapError error;
};

// One attempt on one session. The guard is released when this returns: a
// session abandoned by the deadline is broken (and so closed); on the first
// attempt a retryable failure closes it too, since the retry must not get it back.
asio::awaitable<Result<Attempt>> one_attempt(const ImapAdapter& adapter, const ImapSteps<void>& steps, bool first) {
  auto acquire = acquire_session(adapter);
  auto guard = co_await std::move(acquire);
  if (!guard) co_return std::unexpected(guard.error());
  auto op = steps(guard->session());
  auto raced = runtime::with_deadline(std::move(op), runtime::durations().imap_op);
  auto r = co_await std::move(raced);
  Attempt out;
  // Two layers: an empty r means the deadline struck, while *r carries the steps' own result.
  if (!r) {
    out.end = AttemptEnd::timed_out;
    guard->reusable = false;
  } else if (!*r) {
    out.end = AttemptEnd::failed;
    out.error = r->error();
    // A refusal such as NO leaves the flag set, so a session that is still intact can go back to
    // the idle list.
    if (first && is_retryable_imap_error(out.error)) guard->reusable = false;
  }
  co_return out;
}

}  // namespace

std::string simulated_offline_error() { return std::string(kSimulatedOffline); }

bool is_retryable_imap_error(const imap::ImapError& error) {
  switch (error.kind) {
    case imap::ErrorKind::io:
    case imap::ErrorKind::connection_lost:
    case imap::ErrorKind::parse:
      return true;
    case imap::ErrorKind::bad: {
      const std::string text = ascii_lower(error.detail);
      // For example, "Syntax Error in command" is lower-cased, matches "syntax error" and is
      // retried; "Mailbox busy" matches nothing and is final.
      for (std::string_view words : {"could not parse", "parse command", "syntax error", "unknown command"}) {
        if (text.find(words) != std::string::npos) return true;
      }
      return false;
    }
    case imap::ErrorKind::no:
    case imap::ErrorKind::validate:
    case imap::ErrorKind::append_refused:
      return false;
  }
  return false;
}

ImapServerParams server_params_of(const ImapAdapter& adapter) {
  ImapServerParams p;
  p.host = adapter.imap_host;
  p.username = adapter.username;
  p.password = adapter.password;
  p.port = adapter.imap_port;
  return p;
}

asio::awaitable<Result<PoolGuard>> acquire_session(const ImapAdapter& adapter) {
  // Tested on each attempt, so a switch turned on between the two ends the run with this text.
  if (simulated_offline()) co_return fail(simulated_offline_error());
  auto lookup = get_or_create_pool(adapter.account_id, server_params_of(adapter));
  std::shared_ptr<ImapPool> pool = co_await std::move(lookup);
  auto checkout = checkout_session(std::move(pool));
  co_return co_await std::move(checkout);
}

// Both attempts borrow steps from this coroutine's frame; adapter is only referenced, so it must
// outlive the run.
asio::awaitable<Result<void>> run_imap_operation(const ImapAdapter& adapter, ImapSteps<void> steps,
                                                 RunOptions options) {
  auto first_op = one_attempt(adapter, steps, true);
  auto first = co_await std::move(first_op);
  if (!first) co_return std::unexpected(first.error());
  if (first->end == AttemptEnd::ok) co_return Result<void>{};
  // Comes before the retry test, so even a lost connection ends the run here once the point is
  // passed.
  if (options.no_retry_point && options.no_retry_point->passed()) {
    if (first->end == AttemptEnd::timed_out) co_return fail(std::string(kOpTimedOut));
    co_return fail(first->error.display());
  }
  // A timed-out attempt carries no error to classify and goes straight on to the retry.
  if (first->end == AttemptEnd::failed && !is_retryable_imap_error(first->error)) {
    co_return fail(first->error.display());
  }
  auto second_op = one_attempt(adapter, steps, false);
  auto second = co_await std::move(second_op);
  if (!second) co_return std::unexpected(second.error());
  switch (second->end) {
    case AttemptEnd::ok:
      co_return Result<void>{};
    case AttemptEnd::failed:
      co_return fail("{} (after retry)", second->error.display());
    case AttemptEnd::timed_out:
      break;
  }
  co_return fail(std::string(kOpTimedOutAfterRetry));
}

namespace {

asio::awaitable<imap::ImapResult<std::optional<std::string>>> trash_steps(imap::Session& session) {
  auto list = session.list("", "*");
  auto listed = co_await std::move(list);
  if (!listed) co_return std::unexpected(listed.error());
  co_return pick_trash_folder(*listed);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> resolve_trash_folder(const ImapAdapter& adapter) {
  ImapSteps<std::optional<std::string>> steps = &trash_steps;
  // The explicit template argument picks the value-returning overload; an empty inner optional is
  // a success that found no trash folder.
  auto op = run_imap_operation<std::optional<std::string>>(adapter, std::move(steps));
  co_return co_await std::move(op);
}

}  // namespace velto::mail
