// AsyncSemaphore: arrival order, no barging, cancelled waiters leaving the
// queue, and permits released when their holder is cancelled.
#include "runtime/semaphore.hpp"

#include <memory>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "run_helpers.hpp"
#include "runtime/deadline.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> take_and_log(AsyncSemaphore& semaphore, std::vector<int>& log, int id) {
  auto permit = co_await semaphore.acquire();
  log.push_back(permit ? id : -id);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  asio::io_context context;
  AsyncSemaphore semaphore(1);
  std::vector<int> log;
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  for (int id = 1; id <= 5; ++id) {
    asio::co_spawn(context, take_and_log(semaphore, log, id), asio::detached);
    context.poll();  // each waiter is queued before the next arrives
  }
  EXPECT_EQ(semaphore.waiting(), 5u);
  EXPECT_TRUE(log.empty());
  held.reset();
  context.run();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, TryAcquireNeverOvertakesAWaiter) {
  asio::io_context context;
  AsyncSemaphore semaphore(1);
  std::vector<int> log;
  auto held = semaphore.try_acquire();
  asio::co_spawn(context, take_and_log(semaphore, log, 1), asio::detached);
  context.poll();
  held.reset();  // the permit goes to the waiter, not to whoever asks next
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);
  context.run();
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_TRUE(semaphore.try_acquire());
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueue) {
  asio::io_context context;
  AsyncSemaphore semaphore(1);
  std::vector<int> log;
  asio::cancellation_signal cancel_second;
  auto held = semaphore.try_acquire();
  asio::co_spawn(context, take_and_log(semaphore, log, 1), asio::detached);
  asio::co_spawn(context, take_and_log(semaphore, log, 2),
                 asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
  asio::co_spawn(context, take_and_log(semaphore, log, 3), asio::detached);
  context.poll();
  EXPECT_EQ(semaphore.waiting(), 3u);
  cancel_second.emit(asio::cancellation_type::terminal);
  context.poll();
  EXPECT_EQ(semaphore.waiting(), 2u);
  EXPECT_EQ(log, (std::vector<int>{-2}));  // an empty permit
  held.reset();
  context.run();
  EXPECT_EQ(log, (std::vector<int>{-2, 1, 3}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, DeadlineReleasesAPermitHeldInsideTheOperation) {
  asio::io_context context;
  AsyncSemaphore semaphore(2);
  auto holds_forever = [](AsyncSemaphore& s) -> asio::awaitable<void> {
    auto permit = co_await s.acquire();
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto result = testing::run_to_end(context, with_deadline(holds_forever(semaphore), 1ms));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(semaphore.available(), 2u);

  // And a deadline on the wait itself takes the waiter out of the queue.
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  auto waited = testing::run_to_end(context, with_deadline(semaphore.acquire(), 1ms));
  EXPECT_FALSE(waited.has_value());
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(AsyncSemaphore, PermitOutlivingTheSemaphoreIsSafe) {
  std::optional<AsyncSemaphore::Permit> kept;
  {
    AsyncSemaphore semaphore(1);
    kept = semaphore.try_acquire();
    ASSERT_TRUE(kept && *kept);
  }
  kept.reset();
}

TEST(AsyncSemaphore, DestroyingTheSemaphoreResumesItsWaitersEmptyHanded) {
  asio::io_context context;
  std::vector<int> log;
  auto semaphore = std::make_unique<AsyncSemaphore>(0);
  asio::co_spawn(context, take_and_log(*semaphore, log, 1), asio::detached);
  context.poll();
  EXPECT_TRUE(log.empty());
  semaphore.reset();
  context.run();
  EXPECT_EQ(log, (std::vector<int>{-1}));
}

TEST(AsyncSemaphore, ZeroPermitsMeansEveryAcquireWaits) {
  AsyncSemaphore semaphore(0);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);
}

}  // namespace
}  // namespace velto::runtime
