// AsyncOnceCell: a value made once by an asynchronous initialiser; concurrent
// callers wait for the one initialisation in progress.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/detail/waiter.hpp"

namespace velto::runtime {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() : state_(std::make_shared<State>()) {}
  // Callers still waiting for an initialisation are resumed with
  // kOperationCancelled.
  ~AsyncOnceCell() {
    std::deque<WaiterPtr> wake;
    {
      std::lock_guard guard(state_->lock);
      state_->closed = true;
      wake = state_->take_waiters();
    }
    for (auto& waiter : wake) waiter->complete(false);
  }
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The value once it is set, else null. The pointer stays valid for the
  // cell's life: a set value is never replaced.
  const T* get() const {
    std::lock_guard guard(state_->lock);
    return state_->value ? &*state_->value : nullptr;
  }

  // The value, initialising it first when the cell is empty. `init` is a
  // callable returning asio::awaitable<velto::Result<T>>; only one caller's
  // `init` runs at a time, the others wait for its outcome. A failed
  // initialisation (its error is returned to that caller) leaves the cell
  // empty, and the waiters then try again, one at a time, each with its own
  // `init`. An exception from `init` counts as a failure. A caller cancelled
  // while it waits gets kOperationCancelled; one cancelled inside its own
  // `init` gives the turn to the next waiter.
  template <class Init>
  asio::awaitable<velto::Result<const T*>> get_or_try_init(Init init);

 private:
  using WaiterPtr = std::shared_ptr<detail::Waiter<bool>>;

  struct State {
    std::mutex lock;
    std::optional<T> value;
    bool initialising = false;
    bool closed = false;  // the cell is being destroyed: nobody may wait any more
    std::deque<WaiterPtr> waiters;

    // Wakes every waiter to look at the cell again. Called with `lock` held;
    // the returned waiters are completed after unlocking.
    std::deque<WaiterPtr> take_waiters() { return std::exchange(waiters, {}); }
  };

  // Ends this caller's turn however its init ended (value, error, exception,
  // or the coroutine frame destroyed by cancellation).
  struct Turn {
    std::shared_ptr<State> state;
    ~Turn() {
      std::deque<WaiterPtr> wake;
      {
        std::lock_guard guard(state->lock);
        state->initialising = false;
        wake = state->take_waiters();
      }
      for (auto& waiter : wake) waiter->complete(true);
    }
  };

  std::shared_ptr<State> state_;
};

template <class T>
template <class Init>
asio::awaitable<velto::Result<const T*>> AsyncOnceCell<T>::get_or_try_init(Init init) {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard guard(state->lock);
      if (state->value) co_return &*state->value;
      if (!state->initialising) {
        state->initialising = true;
        break;
      }
    }
    auto enqueue = [state](WaiterPtr waiter) {
      std::optional<bool> now;
      {
        std::lock_guard guard(state->lock);
        if (state->closed) {
          now = false;
        } else if (state->value || !state->initialising) {
          now = true;  // the turn ended between the check above and now
        } else {
          state->waiters.push_back(waiter);
        }
      }
      if (now) waiter->complete(*now);
    };
    auto cancel = [state](const WaiterPtr& waiter) {
      detail::cancel_waiting(state->lock, state->waiters, waiter, false);
    };
    // Named, not a temporary inside co_await (see detail::suspend).
    auto wait = detail::suspend<bool>(std::move(enqueue), std::move(cancel));
    const bool woken = co_await std::move(wait);
    if (!woken) co_return velto::fail(kOperationCancelled);
  }

  Turn turn{state};
  std::optional<velto::Result<T>> made;
  try {
    made.emplace(co_await init());
  } catch (const std::exception& e) {
    made.emplace(velto::fail("initialisation failed: {}", e.what()));
  } catch (...) {
    made.emplace(velto::fail("initialisation failed: unknown exception"));
  }
  if (!made->has_value()) co_return std::unexpected(std::move(made->error()));
  std::lock_guard guard(state->lock);
  state->value.emplace(std::move(**made));
  co_return &*state->value;
}

}  // namespace velto::runtime
