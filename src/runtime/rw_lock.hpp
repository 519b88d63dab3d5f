// AsyncRwLock: a fair read–write lock for coroutines. Requests are granted in
// arrival order, so a waiting writer holds back the readers that come after it.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

namespace velto::runtime {

namespace detail {
struct RwLockState;
}

class AsyncRwLock {
 public:
  // Shared access while alive. Movable; an empty guard (from a request whose
  // coroutine was cancelled while it waited) is false and releases nothing.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }
    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    friend struct detail::RwLockState;
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  // Exclusive access while alive; otherwise as ReadGuard.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }
    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    friend struct detail::RwLockState;
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  AsyncRwLock();
  // Requests still waiting are resumed with empty guards. Guards handed out
  // earlier stay valid.
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared access. Granted at once only when no writer holds the
  // lock and nobody waits; consecutive readers at the head of the queue are
  // admitted together. Cancelled while waiting: leaves the queue, empty guard.
  asio::awaitable<ReadGuard> read();
  // Waits for exclusive access, in arrival order with the readers.
  asio::awaitable<WriteGuard> write();

  // Without waiting: a guard when it could be granted now under the same
  // rules (never past a waiting request), else an empty guard.
  ReadGuard try_read();
  WriteGuard try_write();

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

// A value of T behind an AsyncRwLock. The RwLock must outlive its guards.
template <class T>
class RwLock {
 public:
  class ReadRef {
   public:
    ReadRef() = default;
    explicit operator bool() const { return static_cast<bool>(guard_); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadRef(AsyncRwLock::ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_ = nullptr;
  };

  class WriteRef {
   public:
    WriteRef() = default;
    explicit operator bool() const { return static_cast<bool>(guard_); }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteRef(AsyncRwLock::WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_ = nullptr;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // As AsyncRwLock::read/write; a cancelled request yields an empty reference.
  asio::awaitable<ReadRef> read() {
    auto guard = co_await lock_.read();
    if (!guard) co_return ReadRef();
    co_return ReadRef(std::move(guard), &value_);
  }
  asio::awaitable<WriteRef> write() {
    auto guard = co_await lock_.write();
    if (!guard) co_return WriteRef();
    co_return WriteRef(std::move(guard), &value_);
  }
  ReadRef try_read() {
    auto guard = lock_.try_read();
    if (!guard) return ReadRef();
    return ReadRef(std::move(guard), &value_);
  }
  WriteRef try_write() {
    auto guard = lock_.try_write();
    if (!guard) return WriteRef();
    return WriteRef(std::move(guard), &value_);
  }

 private:
  AsyncRwLock lock_;
  T value_{};
};

}  // namespace velto::runtime
