// Runtime: worker count, spawning, containment of a failing task, the global
// instance and blocking work under a deadline on a multi-threaded context.
#include "runtime/runtime.hpp"

#include <atomic>
#include <future>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "run_helpers.hpp"
#include "runtime/deadline.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;

// Tests Runtime with real threads: its worker count, coroutines spawned on it, blocking jobs
// handed to its pool, and the shared instance from global_runtime(). Tasks report through promises
// and atomic counters, and the test waits on a future with a time limit, so a lost task shows as a
// failed check. Where the Runtime is a local, those objects are declared before it: locals die in
// reverse order, and the workers must be joined while the objects still exist.
TEST(Runtime, WorkerCountHasAFloorOfTwo) {
  Runtime one(1);
  EXPECT_EQ(one.worker_count(), 2u);
  Runtime three(3);
  EXPECT_EQ(three.worker_count(), 3u);
  Runtime per_core;
  EXPECT_GE(per_core.worker_count(), 2u);
}

TEST(Runtime, SpawnedTaskRunsOnAWorker) {
  std::promise<bool> on_worker;
  auto caller = std::this_thread::get_id();
  Runtime runtime(2);  // declared after what its tasks touch: joined first
  runtime.spawn([](std::promise<bool>& done, std::thread::id test_thread) -> asio::awaitable<void> {
    done.set_value(std::this_thread::get_id() != test_thread);
    co_return;
  }(on_worker, caller));
  // Taking the future after the spawn is fine, because the promise keeps a value that was set
  // earlier.
  auto future = on_worker.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(Runtime, FailingTaskIsContainedAndLaterTasksStillRun) {
  std::promise<void> later;
  Runtime runtime(2);
  runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task blew up");
    // Makes the lambda a coroutine, so the throw happens when a worker runs it and not in this
    // call.
    co_return;
  }());
  runtime.spawn([](std::promise<void>& done) -> asio::awaitable<void> {
    done.set_value();
    co_return;
  }(later));
  EXPECT_EQ(later.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, BlockingWorkUnderADeadlineOnManyThreads) {
  constexpr int kTasks = 32;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  Runtime runtime(4);
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([](Runtime& rt, int n, std::atomic<int>& count, std::promise<void>& done) -> asio::awaitable<void> {
      // There are two layers of result: the outer tells whether the deadline was met, the inner
      // whether the job succeeded. The value n * 2 ties each answer to its own task.
      auto result = co_await with_deadline(rt.blocking().run([n] { return n * 2; }), 1h);
      if (result.has_value() && result->has_value() && **result == n * 2) {
        // A task with a wrong answer is not counted, so a single failure leaves done unset and the
        // final wait times out.
        if (++count == kTasks) done.set_value();
      }
    }(runtime, i, finished, all_done));
  }
  EXPECT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, DeadlinesCancelBlockedAwaitsOnManyThreads) {
  testing::OneShot release;  // declared first: pool jobs still wait on it while the runtime joins
  constexpr int kTasks = 32;
  std::atomic<int> timed_out{0}, finished{0};
  std::promise<void> all_done;
  Runtime runtime(4);
  testing::OpenOnExit opener(release);
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([](Runtime& rt, int n, testing::OneShot& gate, std::atomic<int>& late, std::atomic<int>& count,
                     std::promise<void>& done) -> asio::awaitable<void> {
      // Half wait on a timer that never fires, half on a blocked pool job.
      auto forever = [](testing::OneShot&) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
        co_return 0;
      };
      auto blocked = [](Runtime& r, testing::OneShot& g) -> asio::awaitable<int> {
        auto result = co_await r.blocking().run([&g] {
          g.wait();
          return 1;
        });
        co_return result.has_value() ? *result : -1;
      };
      // Even n take the timer and odd n the pool job, 16 of each. Both give awaitable<int>, so one
      // with_deadline call serves either kind.
      auto op = (n % 2 == 0) ? forever(gate) : blocked(rt, gate);
      auto result = co_await with_deadline(std::move(op), 1ms);
      // late goes up before count, so when the last task sets done, timed_out is already complete.
      // For odd n the await is given up while its job still sits in wait().
      if (!result.has_value()) ++late;
      if (++count == kTasks) done.set_value();
    }(runtime, i, release, timed_out, finished, all_done));
  }
  EXPECT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(timed_out.load(), kTasks);
  release.open();  // lets the abandoned pool jobs end before the pool joins
}

TEST(Runtime, StopIsIdempotentAndDropsPendingWork) {
  Runtime runtime(2);
  runtime.stop();
  runtime.stop();
  runtime.spawn([]() -> asio::awaitable<void> { co_return; }());  // never runs; freed with the context
}

TEST(Runtime, GlobalRuntimeIsOneInstanceAndRunsBlockingJobs) {
  Runtime& a = global_runtime();
  Runtime& b = global_runtime();
  EXPECT_EQ(&a, &b);
  std::promise<int> value;
  a.spawn([](std::promise<int>& out) -> asio::awaitable<void> {
    // run_blocking is given no runtime here, unlike the calls through blocking().
    auto result = co_await run_blocking([] { return 11; });
    out.set_value(result.has_value() ? *result : -1);
  }(value));
  auto future = value.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), 11);
}

}  // namespace
}  // namespace velto::runtime
