// A blocking mutual-exclusion lock with a failure mark: a holder that leaves
// by an exception marks the lock failed, and later takers are told so instead
// of silently working on state that may be half changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace velto::offline {

// The text every offline command gives when a lock it needs is marked failed.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

class FlaggedMutex {
 public:
  // Holds the lock until destroyed. When destroyed while an exception thrown
  // after the guard was made is unwinding the stack, the lock is marked failed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)), uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Marks the lock failed on purpose (a holder that found its state broken).
    void mark_failed() {
      if (mutex_) mutex_->failed_.store(true, std::memory_order_release);
    }
    // Releases early; a second call does nothing.
    void release() {
      if (!mutex_) return;
      if (std::uncaught_exceptions() > uncaught_) mark_failed();
      mutex_->mutex_.unlock();
      mutex_ = nullptr;
    }

   private:
    friend class FlaggedMutex;
    explicit Guard(FlaggedMutex* m) : mutex_(m), uncaught_(std::uncaught_exceptions()) {}
    FlaggedMutex* mutex_;
    int uncaught_;
  };

  FlaggedMutex() = default;
  FlaggedMutex(const FlaggedMutex&) = delete;
  FlaggedMutex& operator=(const FlaggedMutex&) = delete;

  // Waits for the lock; a lock marked failed is let go again and reported
  // with kPoisonedLockText.
  Result<Guard> lock() {
    mutex_.lock();
    Guard g(this);
    if (failed()) {
      g.release();
      return fail(std::string(kPoisonedLockText));
    }
    return g;
  }

  // Waits for the lock whatever its mark (for steps that ignore the mark).
  Guard lock_ignoring_mark() {
    mutex_.lock();
    return Guard(this);
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
};

}  // namespace velto::offline
