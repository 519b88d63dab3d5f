// AsyncRwLock's single FIFO queue of readers and writers.
#include "runtime/rw_lock.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "runtime/detail/waiter.hpp"

namespace velto::runtime {

namespace detail {

struct RwLockState : std::enable_shared_from_this<RwLockState> {
  using ReadGuard = AsyncRwLock::ReadGuard;
  using WriteGuard = AsyncRwLock::WriteGuard;
  using ReadWaiter = std::shared_ptr<Waiter<ReadGuard>>;
  using WriteWaiter = std::shared_ptr<Waiter<WriteGuard>>;
  using Entry = std::variant<ReadWaiter, WriteWaiter>;
  using Grant = std::variant<std::pair<ReadWaiter, ReadGuard>, std::pair<WriteWaiter, WriteGuard>>;

  std::mutex lock;
  std::size_t readers = 0;  // readers holding the lock
  bool writer = false;      // a writer holds the lock
  std::deque<Entry> queue;  // front = earliest arrival

  bool can_read_now() const { return !writer && queue.empty(); }
  bool can_write_now() const { return !writer && readers == 0 && queue.empty(); }

  // Grants from the head of the queue while the head can be granted: a run of
  // readers together, or one writer. Called with `lock` held.
  void collect_grants(std::vector<Grant>& grants) {
    while (!queue.empty() && !writer) {
      if (auto* reader = std::get_if<ReadWaiter>(&queue.front())) {
        ++readers;
        grants.emplace_back(std::pair<ReadWaiter, ReadGuard>(std::move(*reader), ReadGuard(shared_from_this())));
        queue.pop_front();
      } else {
        if (readers != 0) break;
        writer = true;
        auto& head = std::get<WriteWaiter>(queue.front());
        grants.emplace_back(std::pair<WriteWaiter, WriteGuard>(std::move(head), WriteGuard(shared_from_this())));
        queue.pop_front();
      }
    }
  }

  static void finish(std::vector<Grant>& grants) {
    for (auto& grant : grants) {
      std::visit([](auto& pair) { pair.first->complete(std::move(pair.second)); }, grant);
    }
  }

  void release_read() {
    std::vector<Grant> grants;
    {
      std::lock_guard guard(lock);
      --readers;
      collect_grants(grants);
    }
    finish(grants);
  }

  void release_write() {
    std::vector<Grant> grants;
    {
      std::lock_guard guard(lock);
      writer = false;
      collect_grants(grants);
    }
    finish(grants);
  }

  void enqueue(Entry entry) {
    std::vector<Grant> grants;
    {
      std::lock_guard guard(lock);
      queue.push_back(std::move(entry));
      // The lock may have been released between the fast path and now.
      collect_grants(grants);
    }
    finish(grants);
  }

  // Resumes every waiting request with an empty guard (the lock is going away).
  void cancel_all() {
    std::deque<Entry> waiting;
    {
      std::lock_guard guard(lock);
      waiting.swap(queue);
    }
    for (auto& entry : waiting) {
      if (auto* reader = std::get_if<ReadWaiter>(&entry)) {
        (*reader)->complete(ReadGuard());
      } else {
        std::get<WriteWaiter>(entry)->complete(WriteGuard());
      }
    }
  }

  // Removes a waiting request. A writer leaving the head may let the readers
  // behind it in, so the queue is looked at again.
  template <class WaiterPtr, class Empty>
  void cancel(const WaiterPtr& waiter) {
    std::vector<Grant> grants;
    bool removed = false;
    {
      std::lock_guard guard(lock);
      auto it = std::find_if(queue.begin(), queue.end(), [&](const Entry& entry) {
        auto* same = std::get_if<WaiterPtr>(&entry);
        return same != nullptr && *same == waiter;
      });
      if (it != queue.end()) {
        queue.erase(it);
        removed = true;
      }
      collect_grants(grants);
    }
    if (removed) waiter->complete(Empty());
    finish(grants);
  }
};

}  // namespace detail

using detail::RwLockState;

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::release() {
  if (auto state = std::move(state_)) state->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::release() {
  if (auto state = std::move(state_)) state->release_write();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<RwLockState>()) {}

AsyncRwLock::~AsyncRwLock() { state_->cancel_all(); }

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
  std::lock_guard guard(state_->lock);
  if (!state_->can_read_now()) return ReadGuard();
  ++state_->readers;
  return ReadGuard(state_);
}

AsyncRwLock::WriteGuard AsyncRwLock::try_write() {
  std::lock_guard guard(state_->lock);
  if (!state_->can_write_now()) return WriteGuard();
  state_->writer = true;
  return WriteGuard(state_);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto now = try_read()) co_return std::move(now);
  auto state = state_;
  auto enqueue = [state](RwLockState::ReadWaiter waiter) { state->enqueue(std::move(waiter)); };
  auto cancel = [state](const RwLockState::ReadWaiter& waiter) {
    state->cancel<RwLockState::ReadWaiter, ReadGuard>(waiter);
  };
  // Named, not a temporary inside co_await (see detail::suspend).
  auto wait = detail::suspend<ReadGuard>(std::move(enqueue), std::move(cancel));
  co_return co_await std::move(wait);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto now = try_write()) co_return std::move(now);
  auto state = state_;
  auto enqueue = [state](RwLockState::WriteWaiter waiter) { state->enqueue(std::move(waiter)); };
  auto cancel = [state](const RwLockState::WriteWaiter& waiter) {
    state->cancel<RwLockState::WriteWaiter, WriteGuard>(waiter);
  };
  // Named, not a temporary inside co_await (see detail::suspend).
  auto wait = detail::suspend<WriteGuard>(std::move(enqueue), std::move(cancel));
  co_return co_await std::move(wait);
}

}  // namespace velto::runtime
