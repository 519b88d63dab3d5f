// AsyncSemaphore: a counting semaphore whose waiters are served strictly in
// arrival order and suspend their coroutine instead of blocking a thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

namespace velto::runtime {

namespace detail {
struct SemaphoreState;
}

class AsyncSemaphore {
 public:
  // One permit. Gives it back when destroyed; movable, not copyable. A Permit
  // obtained from an acquire() that was cancelled is empty (false).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    explicit operator bool() const { return state_ != nullptr; }
    // Gives the permit back now (the destructor then does nothing).
    void release();

   private:
    friend struct detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state);
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  // Callers still waiting are resumed with an empty Permit. Permits handed
  // out earlier stay valid and give back into the shared state harmlessly.
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit. Waiters are served in arrival order; a caller never
  // overtakes an earlier waiter, even when a permit is free. When the awaiting
  // coroutine is cancelled the waiter leaves the queue and the result is an
  // empty Permit.
  asio::awaitable<Permit> acquire();

  // A permit now, or nothing when none is free or others are already waiting.
  std::optional<Permit> try_acquire();

  // Permits free right now.
  std::size_t available() const;
  // Callers waiting in the queue right now.
  std::size_t waiting() const;

 private:
  // Shared with permits and waiters, so a permit outliving the semaphore is safe.
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace velto::runtime
