// AsyncRwLock and RwLock<T>: arrival-order grants, readers admitted together,
// a cancelled waiter leaving the queue, and exclusion under many threads.
#include "runtime/rw_lock.hpp"

#include <future>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "run_helpers.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

using Log = std::vector<std::string>;

// Drives AsyncRwLock and RwLock<T>, mostly on one thread. The reader and writer coroutines take
// the lock, add their name to a shared log and may stay inside until a Gate opens, so the log
// shows the order of grants. Several tests first hold the lock through try_read or try_write,
// spawn coroutines in the order they should queue, and call poll() to let each go as far as it
// can. A guard tests false when it is empty. The last test checks exclusion across the threads of
// a Runtime.
asio::awaitable<void> reader(AsyncRwLock& lock, Log& log, std::string name, Gate* hold) {
  auto guard = co_await lock.read();
  log.push_back(name);
  if (hold) co_await hold->pass();
}

// An empty guard means that the wait ended without the lock, so the writer logs that and does not
// stop at the gate.
asio::awaitable<void> writer(AsyncRwLock& lock, Log& log, std::string name, Gate* hold) {
  auto guard = co_await lock.write();
  log.push_back(guard ? name : name + " cancelled");
  if (guard && hold) co_await hold->pass();
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  asio::io_context context;
  AsyncRwLock lock;
  Log log;
  Gate writer_hold(context.get_executor());

  auto first = lock.try_read();  // reader already inside
  ASSERT_TRUE(first);
  asio::co_spawn(context, writer(lock, log, "W", &writer_hold), asio::detached);
  context.poll();
  EXPECT_TRUE(log.empty());  // the writer waits for the reader

  asio::co_spawn(context, reader(lock, log, "R2", nullptr), asio::detached);
  context.poll();
  EXPECT_TRUE(log.empty());  // the later reader queues behind the writer
  // Only a reader holds the lock, yet a new one is refused: the waiting writer comes first, or a
  // stream of readers could keep it out.
  EXPECT_FALSE(lock.try_read());

  first.release();
  context.poll();
  EXPECT_EQ(log, (Log{"W"}));

  writer_hold.open();
  context.run();
  EXPECT_EQ(log, (Log{"W", "R2"}));
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ConsecutiveReadersAtTheHeadEnterTogether) {
  asio::io_context context;
  AsyncRwLock lock;
  Log log;
  Gate r1_hold(context.get_executor()), r2_hold(context.get_executor());

  // Holding the write lock makes all four coroutines queue in spawn order: R1, R2, W2, R3.
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  asio::co_spawn(context, reader(lock, log, "R1", &r1_hold), asio::detached);
  asio::co_spawn(context, reader(lock, log, "R2", &r2_hold), asio::detached);
  asio::co_spawn(context, writer(lock, log, "W2", nullptr), asio::detached);
  asio::co_spawn(context, reader(lock, log, "R3", nullptr), asio::detached);
  context.poll();
  EXPECT_TRUE(log.empty());

  held.release();
  context.poll();
  EXPECT_EQ(log, (Log{"R1", "R2"}));  // both readers, not the writer, not R3

  r1_hold.open();
  context.poll();
  EXPECT_EQ(log, (Log{"R1", "R2"}));  // W2 still waits for R2
  r2_hold.open();
  // R2 leaving frees the lock for W2, and R3 enters only after that.
  context.run();
  EXPECT_EQ(log, (Log{"R1", "R2", "W2", "R3"}));
}

TEST(AsyncRwLock, CancelledWriterLeavesTheQueueAndLetsReadersBehindIn) {
  asio::io_context context;
  AsyncRwLock lock;
  Log log;
  asio::cancellation_signal cancel_writer;

  auto first = lock.try_read();
  asio::co_spawn(context, writer(lock, log, "W", nullptr),
                 asio::bind_cancellation_slot(cancel_writer.slot(), asio::detached));
  asio::co_spawn(context, reader(lock, log, "R2", nullptr), asio::detached);
  context.poll();
  EXPECT_TRUE(log.empty());

  cancel_writer.emit(asio::cancellation_type::terminal);
  context.run();
  // The writer got an empty guard; the reader behind it joined the first one.
  EXPECT_EQ(log, (Log{"W cancelled", "R2"}));
  EXPECT_TRUE(first);
  EXPECT_FALSE(lock.try_write());  // `first` still reads
  first.release();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, DeadlineOnAWaitingWriteGivesUpItsPlace) {
  asio::io_context context;
  AsyncRwLock lock;
  auto first = lock.try_read();
  // The reader in first keeps the write waiting until the deadline cancels it.
  auto timed = testing::run_to_end(context, with_deadline(lock.write(), 1ms));
  EXPECT_FALSE(timed.has_value());
  EXPECT_TRUE(lock.try_read());  // no writer left waiting ahead of new readers
}

TEST(AsyncRwLock, DestroyingTheLockResumesWaitersEmptyHanded) {
  asio::io_context context;
  Log log;
  // Held by pointer so that the lock can be destroyed with a guard out and a writer waiting.
  auto lock = std::make_unique<AsyncRwLock>();
  auto held = lock->try_read();
  asio::co_spawn(context, writer(*lock, log, "W", nullptr), asio::detached);
  context.poll();
  lock.reset();
  context.run();
  EXPECT_EQ(log, (Log{"W cancelled"}));
  held.release();  // a guard outliving its lock is harmless
}

TEST(AsyncRwLock, GuardsReleaseOnMoveAssignmentAndDestruction) {
  AsyncRwLock lock;
  {
    auto a = lock.try_write();
    ASSERT_TRUE(a);
    // The move passes the hold from a to b without a gap, and only b gives it up at the end of the
    // block.
    AsyncRwLock::WriteGuard b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(lock.try_read());
  }
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  r = AsyncRwLock::ReadGuard();  // releases
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, ValueIsSharedForReadingAndExclusiveForWriting) {
  asio::io_context context;
  RwLock<std::vector<int>> shared(std::vector<int>{1});
  testing::run_to_end(context, [](RwLock<std::vector<int>>& value) -> asio::awaitable<void> {
    {
      // The block ends this guard before the reads below. With w still alive, the coroutine would
      // wait for itself.
      auto w = co_await value.write();
      w->push_back(2);
    }
    auto r1 = co_await value.read();
    auto r2 = co_await value.read();  // two readers at once
    EXPECT_EQ(r1->size(), 2u);
    // Both guards lead to the same vector, not to copies.
    EXPECT_EQ(&*r1, &*r2);
  }(shared));
}

TEST(RwLock, WritersExcludeEachOtherAcrossThreads) {
  RwLock<long> counter(0);
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  std::atomic<int> finished{0};
  std::promise<void> done;
  Runtime runtime(4);  // declared after what its tasks touch: joined first
  for (int t = 0; t < kTasks; ++t) {
    runtime.spawn([](RwLock<long>& value, std::atomic<int>& count, std::promise<void>& all) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        {
          auto w = co_await value.write();
          long seen = *w;  // a plain read-modify-write: only exclusion keeps it exact
          // Hands the thread over between the read and the write while the guard is held. If two
          // writers could overlap, both would store the same seen + 1 and one step would be lost.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          *w = seen + 1;
        }
        auto r = co_await value.read();
        (void)*r;
      }
      if (++count == kTasks) all.set_value();
    }(counter, finished, done));
  }
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  // Each task drops its guards before it raises count, so try_read finds the lock free. 64 tasks
  // of 50 rounds must give exactly 3200.
  EXPECT_EQ(*counter.try_read(), static_cast<long>(kTasks) * kRounds);
}

}  // namespace
}  // namespace velto::runtime
