/*
 * Coroutines wait here for a one-way flag: set and enqueue share a lock, so a waiter is either
 * queued in time for set to wake it or sees the flag and completes at once.
 */
#include "runtime/signal.hpp"

#include <utility>

namespace velto::runtime {

void Signal::set() {
  std::vector<std::shared_ptr<detail::Waiter<bool>>> wake;
  {
    std::lock_guard guard(lock_);
    set_ = true;
    wake.swap(waiters_);
  }
  for (auto& w : wake) w->complete(true);
}

asio::awaitable<bool> Signal::wait(const std::shared_ptr<Signal>& self) {
  auto enqueue = [self](std::shared_ptr<detail::Waiter<bool>> w) {
    {
      std::lock_guard guard(self->lock_);
      if (!self->set_) {
        self->waiters_.push_back(std::move(w));
        return;
      }
    }
    // Still intact here: w is moved from only on the path that returns.
    w->complete(true);
  };
  auto cancel = [self](std::shared_ptr<detail::Waiter<bool>> w) {
    detail::cancel_waiting(self->lock_, self->waiters_, w, false);
  };
  return detail::suspend<bool>(std::move(enqueue), std::move(cancel));
}

}  // namespace velto::runtime
