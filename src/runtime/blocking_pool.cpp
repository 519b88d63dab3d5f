// The thread management of BlockingPool: grow on demand, shrink on idleness,
// drain and join on destruction.
#include "runtime/blocking_pool.hpp"

namespace velto::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unordered_map<std::thread::id, std::thread> alive;
  std::vector<std::thread> exited;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  // Threads drain the queue before they leave, so a queued job (which may be a
  // write) is never lost; jobs cannot arrive any more.
  {
    std::lock_guard guard(lock_);
    alive.swap(threads_);
    exited.swap(exited_);
  }
  for (auto& [id, thread] : alive) thread.join();
  for (auto& thread : exited) thread.join();
  // Once stopping_ is set no thread leaves on keep-alive, so exited_ should
  // be empty here; join whatever is there rather than leave a thread behind.
  std::vector<std::thread> late;
  {
    std::lock_guard guard(lock_);
    late.swap(exited_);
  }
  for (auto& thread : late) thread.join();
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
  join_exited();
  bool wake = false;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      // Every thread is busy (or already claimed by an earlier job): add one.
      // The new thread blocks on lock_ until it is registered below.
      std::thread thread([this] { worker_main(); });
      auto id = thread.get_id();
      threads_.emplace(id, std::move(thread));
    }
  }
  if (wake) work_ready_.notify_one();
  return true;
}

void BlockingPool::worker_main() {
  std::unique_lock guard(lock_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken =
          work_ready_.wait_for(guard, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // Idle for the whole keep-alive: leave. The thread object moves to
        // exited_ so that the next submit (or the destructor) joins it.
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          exited_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        thread_exited_.notify_all();
        return;
      }
    }
    if (queue_.empty()) return;  // stopping, and nothing left to drain
    auto job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    job();
    job = nullptr;  // the job's captures are released outside the lock
    guard.lock();
  }
}

void BlockingPool::join_exited() {
  std::vector<std::thread> exited;
  {
    std::lock_guard guard(lock_);
    exited.swap(exited_);
  }
  // Each of these threads has left worker_main (or is about to return from
  // it), so the joins are short.
  for (auto& thread : exited) thread.join();
}

bool BlockingPool::stopping() const {
  std::lock_guard guard(lock_);
  return stopping_;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard guard(lock_);
  return threads_.size();
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

bool BlockingPool::wait_until_thread_count_at_most(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return thread_exited_.wait_for(guard, limit, [&] { return threads_.size() <= count; });
}

}  // namespace velto::runtime
