// The process-wide order between storing blob-backed rows and removing blobs
// that no row names. A put holds the lock shared from its blob write until its
// row is committed; the clean-up holds it alone from before it reads which
// blobs are still named until its last removal. So a blob is never removed
// while a row that will name it is on its way in. Both sides take this lock
// before the bodies connection's lock, never while holding it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velto::offline {

// A shared/exclusive lock that lets a waiting clean-up in before later puts,
// so a steady stream of puts cannot hold the clean-up off for ever. Holders
// only do local work (a blob write, a row commit), so waits are short.
class BlobGcLock {
 public:
  class SharedGuard {
   public:
    explicit SharedGuard(BlobGcLock& lock) : lock_(&lock) { lock_->lock_shared(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    ~SharedGuard() { lock_->unlock_shared(); }

   private:
    BlobGcLock* lock_;
  };

  class ExclusiveGuard {
   public:
    explicit ExclusiveGuard(BlobGcLock& lock) : lock_(&lock) { lock_->lock_exclusive(); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    ~ExclusiveGuard() { lock_->unlock_exclusive(); }

   private:
    BlobGcLock* lock_;
  };

  // Observers for tests that need to know a side is in place before they
  // let the other one go on.
  std::size_t shared_holders() const {
    std::lock_guard g(m_);
    return shared_;
  }
  std::size_t exclusive_waiters() const {
    std::lock_guard g(m_);
    return waiting_exclusive_;
  }

 private:
  void lock_shared() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return !exclusive_ && waiting_exclusive_ == 0; });
    ++shared_;
  }
  void unlock_shared() {
    std::lock_guard g(m_);
    if (--shared_ == 0) cv_.notify_all();
  }
  void lock_exclusive() {
    std::unique_lock g(m_);
    ++waiting_exclusive_;
    cv_.wait(g, [&] { return !exclusive_ && shared_ == 0; });
    --waiting_exclusive_;
    exclusive_ = true;
  }
  void unlock_exclusive() {
    std::lock_guard g(m_);
    exclusive_ = false;
    cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::size_t shared_ = 0;
  std::size_t waiting_exclusive_ = 0;
  bool exclusive_ = false;
};

// The one lock of the process: every user's store shares the blob folder.
inline BlobGcLock& blob_gc_lock() {
  static BlobGcLock lock;
  return lock;
}

}  // namespace velto::offline
