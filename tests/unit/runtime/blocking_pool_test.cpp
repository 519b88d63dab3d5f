// BlockingPool: results and errors, growth under load, the thread cap, the
// keep-alive, draining on destruction, and cancellation of an await.
#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "run_helpers.hpp"
#include "runtime/deadline.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;

// Counts arrivals and lets a test wait, with a generous bound, until a number
// of them has happened.
class Arrivals {
 public:
  void arrive() {
    std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for_count(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 30s, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(BlockingPool, RunYieldsTheJobsOutcome) {
  BlockingPool pool;
  asio::io_context context;

  auto value = run_to_end(context, pool.run([] { return std::string("done"); }));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "done");

  bool ran = false;
  auto nothing = run_to_end(context, pool.run([&ran] { ran = true; }));
  EXPECT_TRUE(nothing.has_value());
  EXPECT_TRUE(ran);

  // A job that already answers with a Result keeps its own error.
  auto own_error = run_to_end(context, pool.run([]() -> velto::Result<int> { return velto::fail("disk full"); }));
  ASSERT_FALSE(own_error.has_value());
  EXPECT_EQ(own_error.error().message, "disk full");

  auto thrown = run_to_end(context, pool.run([]() -> int { throw std::runtime_error("bad file"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "blocking job failed: bad file");
}

TEST(BlockingPool, StartsEmptyAndGrowsOneThreadPerBusyJob) {
  constexpr int kJobs = 6;
  Arrivals started;
  testing::OneShot release;
  BlockingPool pool;  // declared after the signal: joined while it still exists
  testing::OpenOnExit opener(release);
  EXPECT_EQ(pool.thread_count(), 0u);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      started.arrive();
      release.wait();
    }));
  }
  // Every job blocks until released, so all of them running at once proves
  // that the pool grew to one thread each.
  ASSERT_TRUE(started.wait_for_count(kJobs));
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(pool.queued_count(), 0u);
  release.open();
}

TEST(BlockingPool, JobsQueueOnceTheCapIsReached) {
  Arrivals started;
  testing::OneShot release;
  auto pool_owner = std::make_unique<BlockingPool>(2);
  BlockingPool& pool = *pool_owner;
  testing::OpenOnExit opener(release);
  std::mutex order_lock;
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    pool.submit([&] {
      started.arrive();
      release.wait();
    });
  }
  ASSERT_TRUE(started.wait_for_count(2));
  for (int i = 0; i < 3; ++i) {
    pool.submit([&, i] {
      std::lock_guard guard(order_lock);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_EQ(pool.queued_count(), 3u);
  release.open();
  pool_owner.reset();  // drains the queue and joins
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(BlockingPool, IdleThreadsLeaveAfterTheKeepAlive) {
  BlockingPool pool(4, 1ms);
  asio::io_context context;
  auto value = run_to_end(context, pool.run([] { return 1; }));
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(pool.wait_until_thread_count_at_most(0, 30s));
  // A job after the shrink starts a thread again.
  auto again = run_to_end(context, pool.run([] { return 2; }));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 2);
}

TEST(BlockingPool, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    testing::OneShot release;
    BlockingPool pool(1);
    pool.submit([&] {
      release.wait();
      ++ran;
    });
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
    release.open();
  }
  EXPECT_EQ(ran.load(), 6);
}

// A job still running while the pool is destroyed sees it stopping, and can
// end work nobody waits for early.
TEST(BlockingPool, ARunningJobSeesThePoolStopping) {
  std::atomic<bool> seen_before{true};
  std::atomic<bool> seen_at_end{false};
  Arrivals started;
  {
    BlockingPool pool(1);
    pool.submit([&] {
      seen_before = pool.stopping();
      started.arrive();
      const auto limit = std::chrono::steady_clock::now() + 30s;
      while (!pool.stopping() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
      seen_at_end = pool.stopping();
    });
    ASSERT_TRUE(started.wait_for_count(1));
  }
  EXPECT_FALSE(seen_before.load());
  EXPECT_TRUE(seen_at_end.load());
}

TEST(BlockingPool, DeadlineCompletesTheAwaitAtOnceAndDropsTheLateResult) {
  testing::OneShot release;
  asio::io_context context;
  auto pool = std::make_unique<BlockingPool>();
  testing::OpenOnExit opener(release);
  auto captured = std::make_shared<int>(0);
  auto job = [&release, captured] {
    release.wait();
    return 5;
  };
  // The job is still blocked when the deadline passes: the await must not wait for it.
  auto result = run_to_end(context, with_deadline(pool->run(job), 1ms));
  EXPECT_FALSE(result.has_value());
  release.open();
  pool.reset();  // joins: the job has finished in the background
  context.restart();
  context.run();  // its dropped completion, if it was posted, runs harmlessly
  EXPECT_EQ(captured.use_count(), 2);  // `job` itself still holds one copy
}

TEST(BlockingPool, CancelledAwaitReportsOperationCancelled) {
  testing::OneShot release;
  Arrivals started;
  asio::io_context context;
  BlockingPool pool;  // joined before the context and the signal go
  testing::OpenOnExit opener(release);
  asio::cancellation_signal cancel;
  std::optional<velto::Result<int>> outcome;
  asio::co_spawn(
      context,
      pool.run([&] {
        started.arrive();
        release.wait();
        return 9;
      }),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, velto::Result<int> value) {
        ASSERT_FALSE(error);
        outcome.emplace(std::move(value));
      }));
  // Let the coroutine start and hand the job to the pool.
  context.poll();
  ASSERT_TRUE(started.wait_for_count(1));
  cancel.emit(asio::cancellation_type::terminal);
  context.run();  // returns once the cancelled completion has run
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message, kOperationCancelled);
  release.open();
}

}  // namespace
}  // namespace velto::runtime
