// The IDLE watcher (RFC 2177): one connection of its own per watched mailbox,
// outside the account's pool, kept in IDLE; it tells the front-end through the
// event channel when the connection is up or fails, and after every IDLE
// cycle whether the mailbox received new messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "mail/account_tasks.hpp"
#include "runtime/broadcast.hpp"

namespace velto::mail {

class ImapAdapter;

// The reason of the connected event.
inline constexpr std::string_view kIdleConnected = "idle connected";

// The event texts: compact JSON, keys in exactly this order; the account id,
// mailbox and reason are written as JSON strings (a mailbox or reason that is
// not UTF-8 is written as "").
//   {"type":"connection_state","account_id":…,"mailbox":…,"healthy":true|false,"reason":…}
//   {"type":"new_mail"|"mailbox_changed","account_id":…,"mailbox":…,"count":N}
std::string connection_state_event(std::string_view account_id, std::string_view mailbox, bool healthy,
                                   std::string_view reason);
std::string mailbox_change_event(bool new_mail, std::string_view account_id, std::string_view mailbox,
                                 std::uint32_t count);

// Sends a connection-state event through the scope (nothing once it stops).
void send_connection_state(const TaskScope& scope, const runtime::BroadcastSender& sender,
                           std::string_view account_id, std::string_view mailbox, bool healthy,
                           std::string_view reason);

// The wait after a failed attempt that follows a wait of `current`: doubled,
// never above the idle_reconnect_max limit.
std::chrono::milliseconds next_reconnect_wait(std::chrono::milliseconds current);

// Lets a test see each reconnect wait the watcher is about to sleep.
struct WatcherProbe {
  std::function<void(std::chrono::milliseconds)> reconnect_wait;
};

// Watches `mailbox` until `scope` stops (it never ends otherwise):
//  1. an attempt: refused while the simulated-offline switch is on; a session
//     of its own (connect_session) and SELECT, both within idle_connect; the
//     connected event ({"healthy":true,"reason":"idle connected"}), which
//     also returns a failing watcher to health (reconnect wait back to
//     idle_reconnect_initial, so a later failure is reported again);
//  2. cycles on that session: IDLE within idle_step, a wait of at most
//     idle_cycle for any server data, DONE and EXAMINE within idle_step each;
//     then "new_mail" with the growth of EXISTS, or "mailbox_changed" with 0;
//  3. a failed attempt drops the session (no LOGOUT); the first failure of a
//     healthy (or new) watcher sends the failed event with its text, later
//     ones nothing; then it sleeps the reconnect wait, which doubles from
//     idle_reconnect_initial up to idle_reconnect_max.
// Failure texts: "simulated offline (test harness)", the connect texts,
// "IDLE connect timed out", "IDLE SELECT {mailbox}: {error}" ("timed out" as
// the error when idle_connect ran out), "IDLE init timed out", "IDLE init:
// {}", "IDLE wait: {}", "IDLE done timed out", "IDLE done: {}", "IDLE EXAMINE
// timed out", "IDLE EXAMINE: {}".
asio::awaitable<void> idle_watcher(std::string account_id, std::string mailbox, const ImapAdapter& adapter,
                                   runtime::BroadcastSender sender, TaskScope scope, WatcherProbe probe = {});

}  // namespace velto::mail
