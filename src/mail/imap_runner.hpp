// The discipline of the pooled mail operations: a session from the account's
// pool, the steps under the imap_op deadline (60 s), and one retry on a fresh
// session when the attempt timed out or failed in a way that points at a
// broken connection or a garbled exchange.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "imap/error.hpp"
#include "mail/imap_pool.hpp"

namespace velto::imap {
class Session;
}

namespace velto::mail {

class ImapAdapter;

inline constexpr std::string_view kSimulatedOffline = "simulated offline (test harness)";
inline constexpr std::string_view kOpTimedOutAfterRetry = "IMAP op timed out after retry";
// A time-out that is not retried (see NoRetryPoint).
inline constexpr std::string_view kOpTimedOut = "IMAP op timed out";

// "simulated offline (test harness)".
std::string simulated_offline_error();

// I/O errors, a lost connection and unparsable responses; a BAD whose text
// (ASCII letters lower-cased) holds "could not parse", "parse command",
// "syntax error" or "unknown command". Never NO, validation or append refusal.
bool is_retryable_imap_error(const imap::ImapError& error);

// The adapter's pool parameters: its host, port and credentials, no session cap.
ImapServerParams server_params_of(const ImapAdapter& adapter);

// Refuses at once while the simulated-offline switch is on (no pool touched);
// otherwise a session from the pool keyed by the adapter's account id. The
// checkout's error texts pass through unchanged.
asio::awaitable<Result<PoolGuard>> acquire_session(const ImapAdapter& adapter);

// The IMAP steps of an operation: called once per attempt with the session in hand.
template <class T>
using ImapSteps = std::function<asio::awaitable<imap::ImapResult<T>>(imap::Session&)>;

// The point after which an attempt must not be repeated. Steps that make the
// server store something (an APPEND whose literal went out, a UID COPY that
// was written) pass it right then: the server may have stored the messages
// even when the attempt then fails or times out, and a second attempt would
// store them twice. One point per run; the steps hold it and the runner reads
// it once the attempt has ended.
class NoRetryPoint {
 public:
  void pass() { passed_.store(true, std::memory_order_release); }
  [[nodiscard]] bool passed() const { return passed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> passed_{false};
};

struct RunOptions {
  // When set and passed by the failed first attempt, the run ends with that
  // attempt's own text: its error's display text, or "IMAP op timed out".
  std::shared_ptr<const NoRetryPoint> no_retry_point;
};

// Runs the steps as described at the top of this file. Errors: an acquisition
// text (from either attempt, never suffixed), the display text of a first
// error that is not retried, "{} (after retry)" around the second attempt's
// error, or "IMAP op timed out after retry" (and the two texts of
// RunOptions::no_retry_point). A session goes back to the idle list only
// after a clean exchange; an abandoned or failed one is closed.
asio::awaitable<Result<void>> run_imap_operation(const ImapAdapter& adapter, ImapSteps<void> steps,
                                                 RunOptions options = {});

namespace detail {

template <class T>
asio::awaitable<imap::ImapResult<void>> call_and_keep(ImapSteps<T> steps, std::shared_ptr<std::optional<T>> out,
                                                      imap::Session* session) {
  auto op = steps(*session);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  *out = std::move(*r);
  co_return imap::ImapResult<void>{};
}

// Built outside any coroutine body (GCC 12 mishandles init-captures in one).
template <class T>
ImapSteps<void> keep_value(ImapSteps<T> steps, std::shared_ptr<std::optional<T>> out) {
  return [steps = std::move(steps), out = std::move(out)](imap::Session& s) {
    return call_and_keep<T>(steps, out, &s);
  };
}

}  // namespace detail

template <class T>
asio::awaitable<Result<T>> run_imap_operation(const ImapAdapter& adapter, ImapSteps<T> steps,
                                              RunOptions options = {}) {
  auto value = std::make_shared<std::optional<T>>();
  ImapSteps<void> erased = detail::keep_value<T>(std::move(steps), value);
  auto op = run_imap_operation(adapter, std::move(erased), std::move(options));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(**value);
}

// The account's trash mailbox as the server names it (see pick_trash_folder),
// or none; runs LIST "" * under run_imap_operation.
asio::awaitable<Result<std::optional<std::string>>> resolve_trash_folder(const ImapAdapter& adapter);

}  // namespace velto::mail
