// The suspended-coroutine record that the queue-based primitives of this
// module (lock, semaphore, once cell, broadcast) keep while a caller waits.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace velto::runtime::detail {

// One waiting coroutine. The owning primitive holds it in its queue; whoever
// removes it from that queue (a grant or a cancellation) calls complete()
// exactly once, so removal under the owner's lock is the only arbiter.
template <class Value>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the coroutine with `value` on its own executor (posted, never
  // inline, so the caller may hold its lock). If the executor's context is
  // destroyed first, `value` is destroyed instead, which releases whatever it
  // carries (a guard, a permit).
  virtual void complete(Value value) = 0;
};

template <class Value, class Handler>
class HandlerWaiter final : public Waiter<Value> {
 public:
  explicit HandlerWaiter(Handler handler)
      : slot_(asio::get_associated_cancellation_slot(handler)),
        // A pending waiter counts as outstanding work, as a pending timer
        // would: its context keeps running until it is resumed.
        work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                           asio::execution::outstanding_work.tracked)) {
    handler_.emplace(std::move(handler));
  }

  void complete(Value value) override {
    if (!handler_) return;
    asio::any_io_executor work = std::move(work_);
    asio::post(work, [handler = std::move(*handler_), slot = slot_, value = std::move(value)]() mutable {
      // Runs on the coroutine's executor: the slot may be touched here.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(value));
    });
    handler_.reset();
  }

  asio::cancellation_slot slot() const { return slot_; }

 private:
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  asio::any_io_executor work_;
};

// The cancel step shared by the primitives whose queue holds nothing but
// waiters and whose cancellation grants nothing to others: takes `waiter` out
// of `queue` under `lock` and, if it was still there, completes it with
// `cancelled`. A waiter already taken out (granted) is left alone.
template <class Mutex, class Queue, class WaiterPtr, class Value>
void cancel_waiting(Mutex& lock, Queue& queue, const WaiterPtr& waiter, Value cancelled) {
  bool removed = false;
  {
    std::lock_guard guard(lock);
    auto it = std::find(queue.begin(), queue.end(), waiter);
    if (it != queue.end()) {
      queue.erase(it);
      removed = true;
    }
  }
  if (removed) waiter->complete(std::move(cancelled));
}

// Suspends the calling coroutine on a waiter. `enqueue(shared_ptr<Waiter>)`
// runs once the coroutine has suspended: it completes the waiter at once or
// keeps it in the owner's queue. When the coroutine is cancelled while
// waiting, `cancel(shared_ptr<Waiter>)` is called; it must remove the waiter
// from the queue and complete it with the "cancelled" value if it was still
// there, and do nothing otherwise.
//
// A plain function (not a coroutine) returning the awaitable, so callers can
// hold it in a named local and co_await that: GCC 12 mishandles temporaries
// with non-trivial destructors (such as capturing lambdas) inside a co_await
// expression and may destroy them twice.
template <class Value, class Enqueue, class Cancel>
asio::awaitable<Value> suspend(Enqueue enqueue, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
      [](auto handler, Enqueue enqueue_fn, Cancel cancel_fn) {
        using Handler = decltype(handler);
        auto waiter = std::make_shared<HandlerWaiter<Value, Handler>>(std::move(handler));
        auto slot = waiter->slot();
        // The slot is armed before the waiter becomes visible to other
        // threads, so a grant can never race with arming it.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter<Value>>(waiter), cancel_fn](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto alive = weak.lock()) cancel_fn(alive);
          });
        }
        enqueue_fn(std::shared_ptr<Waiter<Value>>(std::move(waiter)));
      },
      asio::use_awaitable, std::move(enqueue), std::move(cancel));
}

}  // namespace velto::runtime::detail
