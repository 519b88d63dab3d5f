// Shared pieces of the background-task tests: a supervisor of the test's own
// with an event channel, and blocking waits (each with a limit) for events and
// for a stop. The fake peer's adapter is peer_adapter of the pool harness.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "mail/account_tasks.hpp"
#include "mail/imap_adapter.hpp"
#include "net/tls_stream.hpp"
#include "records/account.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"

namespace velto::mail::testing {

// The TLS library is set up before the global runtime's first use, as the
// program does: its exit-time clean-up then runs after the runtime's workers
// are joined, so their per-thread TLS state is freed rather than left behind.
inline const bool kTlsLibraryFirst = (net::init_tls_library(), true);

// Runs a coroutine that yields nothing on the global runtime and waits for it
// (at most a minute); false when it did not end in time.
template <class F>
bool run_to_end(F make) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::co_spawn(runtime::global_runtime().make_strand(), make(), [done](std::exception_ptr) { done->set_value(); });
  return future.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// A supervisor of the test's own and the event channel its tasks send on.
class TaskBench {
 public:
  TaskBench() : tasks_(runtime::global_runtime()) {
    auto [sender, receiver] = runtime::make_broadcast(64);
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~TaskBench() { (void)shutdown(); }

  AccountTasks& tasks() { return tasks_; }
  const runtime::BroadcastSender& sender() const { return *sender_; }

  // The next event text, or nothing when none came within `limit`.
  std::optional<std::string> next_event(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto out = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = out->get_future();
    asio::co_spawn(runtime::global_runtime().make_strand(), receive(&*receiver_, limit),
                   [out](std::exception_ptr, std::optional<std::string> text) { out->set_value(std::move(text)); });
    if (future.wait_for(limit + std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Every event already queued, without waiting.
  std::vector<std::string> queued_events() {
    std::vector<std::string> out;
    while (auto r = receiver_->try_recv()) {
      if (auto* text = std::get_if<std::string>(&*r)) out.push_back(*text);
      else break;
    }
    return out;
  }

  bool stop(const std::string& account_id, bool close_cache = false) {
    return run_to_end([this, account_id, close_cache]() -> asio::awaitable<void> {
      auto op = tasks_.stop(account_id, close_cache);
      (void)co_await std::move(op);
    });
  }

  bool shutdown() {
    return run_to_end([this]() -> asio::awaitable<void> {
      auto op = tasks_.shutdown();
      co_await std::move(op);
    });
  }

 private:
  static asio::awaitable<std::optional<std::string>> receive(runtime::BroadcastReceiver* receiver,
                                                             std::chrono::milliseconds limit) {
    auto recv = receiver->recv();
    auto bounded = runtime::with_deadline(std::move(recv), limit);
    auto r = co_await std::move(bounded);
    if (!r) co_return std::nullopt;
    if (auto* text = std::get_if<std::string>(&*r)) co_return *text;
    co_return std::nullopt;
  }

  AccountTasks tasks_;
  std::optional<runtime::BroadcastSender> sender_;
  std::optional<runtime::BroadcastReceiver> receiver_;
};

}  // namespace velto::mail::testing
