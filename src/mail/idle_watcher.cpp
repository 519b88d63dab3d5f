// The IDLE watcher's attempts, cycles, events and reconnect waits.
#include "mail/idle_watcher.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/offline_switch.hpp"
#include "base/utf8.hpp"
#include "imap/session.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "mail/imap_runner.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"

namespace velto::mail {
namespace {

using Clock = std::chrono::steady_clock;

// A JSON string with its quotes; "" when the text is not UTF-8.
// A text that is not UTF-8 is written as "" rather than failing the event.
std::string json_text(std::string_view text) { return utf8::is_valid(text) ? std::string(text) : std::string(); }

enum class Health { initial, healthy, failing };

struct WatchState {
  Health health = Health::initial;
  std::chrono::milliseconds wait{};
  std::uint32_t last_count = 0;
};

using Failure = std::optional<std::string>;  // nothing: the scope stopped

// One attempt: connect, SELECT, then IDLE cycles until a step fails. Gives
// the failure text, or nothing once the scope stops. The session is its own
// and is dropped (closed without LOGOUT) when this returns.
asio::awaitable<Failure> attempt(const std::string& account_id, const std::string& mailbox,
                                 const ImapAdapter& adapter, const runtime::BroadcastSender& sender,
                                 const TaskScope& scope, WatchState& state) {
  const runtime::Durations& limits = runtime::durations();
  if (scope.stopping()) co_return std::nullopt;
  if (simulated_offline()) co_return simulated_offline_error();

  // Connecting and the first SELECT share one limit: a server that accepts
  // the connection and then says nothing cannot hold the watcher silently.
  const auto connect_started = Clock::now();
  auto connecting = limit_connect_time(limits.idle_connect, server_params_of(adapter));
  BoundedConnect connected = co_await std::move(connecting);
  if (scope.stopping()) co_return std::nullopt;
  if (connected.outcome == BoundedConnect::Outcome::timed_out) co_return std::string("IDLE connect timed out");
  if (connected.outcome == BoundedConnect::Outcome::failed) co_return std::move(connected.error);
  std::unique_ptr<imap::Session> session = std::move(connected.session);

  const auto left = limits.idle_connect - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connect_started);
  auto select = session->select(mailbox);
  auto bounded_select = runtime::with_deadline(std::move(select), std::max(left, std::chrono::milliseconds(1)));
  auto selected = co_await std::move(bounded_select);
  if (scope.stopping()) co_return std::nullopt;
  if (!selected) co_return fmt::format("IDLE SELECT {}: timed out", mailbox);
  if (!*selected) co_return fmt::format("IDLE SELECT {}: {}", mailbox, selected->error().display());
  state.last_count = (*selected)->exists;

  // A working connection is the return to health: the next failure is
  // reported again and waits from the start of the ladder.
  state.health = Health::healthy;
  state.wait = limits.idle_reconnect_initial;
  scope.send_event(sender, connection_state_event(account_id, mailbox, true, kIdleConnected));

  for (;;) {
    if (scope.stopping()) co_return std::nullopt;
    auto start = session->idle_start();
    auto bounded_start = runtime::with_deadline(std::move(start), limits.idle_step);
    auto started = co_await std::move(bounded_start);
    if (scope.stopping()) co_return std::nullopt;
    if (!started) co_return std::string("IDLE init timed out");
    if (!*started) co_return fmt::format("IDLE init: {}", started->error().display());

    // Bounded by the session's own limit: running out of it leaves the
    // session usable for DONE, whereas an outside deadline would break it.
    auto wait = session->idle_wait(limits.idle_cycle);
    auto waited = co_await std::move(wait);
    if (scope.stopping()) co_return std::nullopt;
    if (!waited) co_return fmt::format("IDLE wait: {}", waited.error().display());

    auto done = session->idle_done();
    auto bounded_done = runtime::with_deadline(std::move(done), limits.idle_step);
    auto finished = co_await std::move(bounded_done);
    if (scope.stopping()) co_return std::nullopt;
    if (!finished) co_return std::string("IDLE done timed out");
    if (!*finished) co_return fmt::format("IDLE done: {}", finished->error().display());

    auto examine = session->examine(mailbox);
    auto bounded_examine = runtime::with_deadline(std::move(examine), limits.idle_step);
    auto examined = co_await std::move(bounded_examine);
    if (scope.stopping()) co_return std::nullopt;
    if (!examined) co_return std::string("IDLE EXAMINE timed out");
    if (!*examined) co_return fmt::format("IDLE EXAMINE: {}", examined->error().display());

    const std::uint32_t now_count = (*examined)->exists;
    const bool grew = now_count > state.last_count;
    const std::uint32_t added = grew ? now_count - state.last_count : 0;
    state.last_count = now_count;
    scope.send_event(sender, mailbox_change_event(grew, account_id, mailbox, added));
  }
}

}  // namespace

std::string connection_state_event(std::string_view account_id, std::string_view mailbox, bool healthy,
                                   std::string_view reason) {
  nlohmann::ordered_json event;
  event["type"] = "connection_state";
  event["account_id"] = json_text(account_id);
  event["mailbox"] = json_text(mailbox);
  event["healthy"] = healthy;
  event["reason"] = json_text(reason);
  return event.dump();
}

std::string mailbox_change_event(bool new_mail, std::string_view account_id, std::string_view mailbox,
                                 std::uint32_t count) {
  nlohmann::ordered_json event;
  event["type"] = new_mail ? "new_mail" : "mailbox_changed";
  event["account_id"] = json_text(account_id);
  event["mailbox"] = json_text(mailbox);
  event["count"] = count;
  return event.dump();
}

void send_connection_state(const TaskScope& scope, const runtime::BroadcastSender& sender,
                           std::string_view account_id, std::string_view mailbox, bool healthy,
                           std::string_view reason) {
  scope.send_event(sender, connection_state_event(account_id, mailbox, healthy, reason));
}

std::chrono::milliseconds next_reconnect_wait(std::chrono::milliseconds current) {
  return std::min(current * 2, runtime::durations().idle_reconnect_max);
}

asio::awaitable<void> idle_watcher(std::string account_id, std::string mailbox, const ImapAdapter& adapter,
                                   runtime::BroadcastSender sender, TaskScope scope, WatcherProbe probe) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  WatchState state;
  state.wait = runtime::durations().idle_reconnect_initial;
  for (;;) {
    auto op = attempt(account_id, mailbox, adapter, sender, scope, state);
    Failure failure = co_await std::move(op);
    if (!failure || scope.stopping()) co_return;
    if (state.health != Health::failing) {
      send_connection_state(scope, sender, account_id, mailbox, false, *failure);
      state.health = Health::failing;
    }
    const std::chrono::milliseconds wait = state.wait;
    if (probe.reconnect_wait) probe.reconnect_wait(wait);
    timer.expires_after(wait);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (scope.stopping()) co_return;
    state.wait = next_reconnect_wait(wait);
  }
}

}  // namespace velto::mail
