// AsyncSemaphore's queue: grants in arrival order, removal on cancellation.
#include "runtime/semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/detail/waiter.hpp"

namespace velto::runtime {

namespace detail {

// Counts and queue shared by the semaphore, its permits and the waiting coroutines. Every locked
// section that adds a permit or a waiter ends with collect_grants, so between sections free
// permits and waiters never exist together.
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Permit = AsyncSemaphore::Permit;
  using WaiterPtr = std::shared_ptr<Waiter<Permit>>;

  mutable std::mutex lock;
  std::size_t available = 0;
  std::deque<WaiterPtr> queue;  // front = earliest arrival

  // Does not touch the count: the caller takes one from available first, under the lock, or the
  // permit would later give back something that was never taken.
  Permit make_permit() { return Permit(shared_from_this()); }

  // Pairs free permits with the earliest waiters. Called with `lock` held; the
  // grants are completed by the caller after unlocking.
  void collect_grants(std::vector<std::pair<WaiterPtr, Permit>>& grants) {
    while (available > 0 && !queue.empty()) {
      --available;
      grants.emplace_back(std::move(queue.front()), make_permit());
      queue.pop_front();
    }
  }

  // Resumes every waiter with an empty permit (the semaphore is going away).
  void cancel_all() {
    std::deque<WaiterPtr> waiters;
    {
      std::lock_guard guard(lock);
      waiters.swap(queue);
    }
    // Runs after unlocking, on the swapped-out queue; an empty permit holds no state and so adds
    // nothing to the count.
    for (auto& waiter : waiters) waiter->complete(Permit());
  }

  // Call without the lock: a permit that ends its life in here goes through give_back, which takes
  // the same non-recursive mutex.
  static void finish(std::vector<std::pair<WaiterPtr, Permit>>& grants) {
    for (auto& [waiter, permit] : grants) waiter->complete(std::move(permit));
  }

  void give_back() {
    std::vector<std::pair<WaiterPtr, Permit>> grants;
    {
      std::lock_guard guard(lock);
      // With no permit free and two waiters, available goes from 0 to 1 here and back to 0 in
      // collect_grants, and one waiter is left queued.
      ++available;
      collect_grants(grants);
    }
    finish(grants);
  }

  void cancel(const WaiterPtr& waiter) {
    std::vector<std::pair<WaiterPtr, Permit>> grants;
    bool removed = false;
    {
      std::lock_guard guard(lock);
      // Not found can mean that a grant or cancel_all has already taken the waiter out and
      // completes it with its own result, so no empty permit is sent then.
      auto it = std::find(queue.begin(), queue.end(), waiter);
      if (it != queue.end()) {
        queue.erase(it);
        removed = true;
      }
      collect_grants(grants);
    }
    if (removed) waiter->complete(Permit());
    finish(grants);
  }
};

}  // namespace detail

AsyncSemaphore::Permit::Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  // Emptying state_ first makes a second release do nothing, and the local pointer keeps the state
  // alive until give_back returns.
  if (auto state = std::move(state_)) state->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

AsyncSemaphore::~AsyncSemaphore() { state_->cancel_all(); }

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (auto now = try_acquire()) co_return std::move(*now);
  // A copy of the pointer, held by both lambdas, so the queue outlives a semaphore destroyed
  // during the wait.
  auto state = state_;
  auto enqueue = [state](detail::SemaphoreState::WaiterPtr waiter) {
    std::vector<std::pair<detail::SemaphoreState::WaiterPtr, Permit>> grants;
    {
      std::lock_guard guard(state->lock);
      state->queue.push_back(std::move(waiter));
      // A permit may have come back between try_acquire and now.
      state->collect_grants(grants);
    }
    detail::SemaphoreState::finish(grants);
  };
  auto cancel = [state](const detail::SemaphoreState::WaiterPtr& waiter) { state->cancel(waiter); };
  // Named, not a temporary inside co_await (see detail::suspend).
  auto wait = detail::suspend<Permit>(std::move(enqueue), std::move(cancel));
  co_return co_await std::move(wait);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard guard(state_->lock);
  if (state_->available == 0 || !state_->queue.empty()) return std::nullopt;
  --state_->available;
  return state_->make_permit();
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard guard(state_->lock);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard guard(state_->lock);
  return state_->queue.size();
}

}  // namespace velto::runtime
