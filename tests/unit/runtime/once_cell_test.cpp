// AsyncOnceCell: one initialisation under contention, retry after failure,
// and callers cancelled while waiting or while initialising.
#include "runtime/once_cell.hpp"

#include <future>
#include <optional>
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
using Outcome = std::optional<velto::Result<const std::string*>>;

// An initialiser that counts its calls and finishes only when its gate opens.
auto gated_init(int& calls, Gate& gate, bool succeed) {
  // The closure holds references, and the coroutine reaches them through the closure, not through
  // its own frame. The closure, calls and gate must therefore all outlive the running initialiser.
  return [&calls, &gate, succeed]() -> asio::awaitable<velto::Result<std::string>> {
    // Counted before the gate, so a test can see that an initialiser has started while it is still
    // pending.
    ++calls;
    co_await gate.pass();
    if (!succeed) co_return velto::fail("server down");
    co_return std::string("ready");
  };
}

// An initialiser stuck on a wait that only cancellation ends (by throwing).
auto stuck_init(int& calls) {
  return [&calls]() -> asio::awaitable<velto::Result<std::string>> {
    ++calls;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::string("never");
  };
}

// Takes init by value to keep the closure alive in this frame for as long as its coroutine runs.
// An Outcome that is still empty means that the caller has not come back yet; one that holds an
// error means it came back without a value.
template <class Init>
asio::awaitable<void> ask(AsyncOnceCell<std::string>& cell, Init init, Outcome& out) {
  out.emplace(co_await cell.get_or_try_init(init));
}

TEST(AsyncOnceCell, ConcurrentCallersShareOneInitialisation) {
  asio::io_context context;
  AsyncOnceCell<std::string> cell;
  Gate gate(context.get_executor());
  int calls = 0;
  // Sized up front because each coroutine keeps a reference to its element; growing the vector
  // later could move them.
  std::vector<Outcome> outcomes(5);
  for (auto& out : outcomes) asio::co_spawn(context, ask(cell, gated_init(calls, gate, true), out), asio::detached);
  context.poll();
  // One caller is held at the gate inside its initialiser and the other four wait for it, though
  // each brought its own.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cell.get(), nullptr);
  gate.open();
  context.run();
  EXPECT_EQ(calls, 1);
  ASSERT_NE(cell.get(), nullptr);
  for (auto& out : outcomes) {
    ASSERT_TRUE(out && out->has_value());
    // The two stars go through the optional and the Result to a pointer. Equal pointers show that
    // the callers share the one stored string and did not get copies.
    EXPECT_EQ(**out, cell.get());
  }
  EXPECT_EQ(*cell.get(), "ready");
}

TEST(AsyncOnceCell, FailedInitLeavesTheCellEmptyAndTheNextCallerTries) {
  asio::io_context context;
  AsyncOnceCell<std::string> cell;
  // Separate gates let the first initialiser fail while the second is still held, so the state
  // between the two attempts can be checked.
  Gate failing_gate(context.get_executor()), good_gate(context.get_executor());
  int failing_calls = 0, good_calls = 0;
  Outcome first, second;
  asio::co_spawn(context, ask(cell, gated_init(failing_calls, failing_gate, false), first), asio::detached);
  asio::co_spawn(context, ask(cell, gated_init(good_calls, good_gate, true), second), asio::detached);
  context.poll();
  EXPECT_EQ(failing_calls, 1);
  EXPECT_EQ(good_calls, 0);  // waits for the first initialisation

  failing_gate.open();
  // Must be poll(): the second initialiser now waits at good_gate, and run() would block on that
  // timer without end.
  context.poll();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().message, "server down");
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(good_calls, 1);  // the waiter took its turn

  good_gate.open();
  context.run();
  ASSERT_TRUE(second && second->has_value());
  // Three stars: the optional, the Result, then the pointer to the stored string.
  EXPECT_EQ(***second, "ready");

  // Set now: later calls do not run their initialiser.
  int later_calls = 0;
  // Stays shut on purpose. The stored value is returned without starting the initialiser, so
  // nothing waits here.
  Gate unused(context.get_executor());
  auto later = testing::run_to_end(context, cell.get_or_try_init(gated_init(later_calls, unused, true)));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later_calls, 0);
}

TEST(AsyncOnceCell, ThrowingInitIsAnErrorAndLeavesTheCellEmpty) {
  asio::io_context context;
  AsyncOnceCell<int> cell;
  auto thrown = testing::run_to_end(context, cell.get_or_try_init([]() -> asio::awaitable<velto::Result<int>> {
    throw std::runtime_error("bad config");
    co_return 0;
  }));
  ASSERT_FALSE(thrown.has_value());
  // The exception does not reach the caller; its text is put behind a fixed prefix in an ordinary
  // error.
  EXPECT_EQ(thrown.error().message, "initialisation failed: bad config");
  auto retried = testing::run_to_end(context, cell.get_or_try_init([]() -> asio::awaitable<velto::Result<int>> {
    co_return 4;
  }));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(**retried, 4);
}

TEST(AsyncOnceCell, CancelledWaiterAndCancelledInitialiser) {
  asio::io_context context;
  AsyncOnceCell<std::string> cell;
  Gate gate(context.get_executor());
  int first_calls = 0, second_calls = 0, third_calls = 0;
  Outcome first, second, third;
  asio::cancellation_signal cancel_first, cancel_second;
  // Spawn order sets the roles: first enters its initialiser and gets stuck, then second and third
  // wait for the turn in that order.
  asio::co_spawn(context, ask(cell, stuck_init(first_calls), first),
                 asio::bind_cancellation_slot(cancel_first.slot(), asio::detached));
  asio::co_spawn(context, ask(cell, gated_init(second_calls, gate, true), second),
                 asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
  asio::co_spawn(context, ask(cell, gated_init(third_calls, gate, true), third), asio::detached);
  context.poll();

  // A waiter cancelled while it waits leaves with the cancellation text.
  cancel_second.emit(asio::cancellation_type::terminal);
  context.poll();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().message, kOperationCancelled);

  // The initialiser cancelled inside its init hands the turn on.
  cancel_first.emit(asio::cancellation_type::terminal);
  context.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(cell.get(), nullptr);
  // The turn goes to third, since second has already left; second_calls stays at 0 to the end.
  EXPECT_EQ(third_calls, 1);
  gate.open();
  context.run();
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ(***third, "ready");
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);
}

TEST(AsyncOnceCell, DestroyingTheCellResumesWaitersWithCancellation) {
  asio::io_context context;
  // Held by pointer so that the test can destroy the cell while callers are still suspended in it.
  auto cell = std::make_unique<AsyncOnceCell<std::string>>();
  int stuck_calls = 0, waiting_calls = 0;
  Gate gate(context.get_executor());
  Outcome initialiser, waiter;
  asio::cancellation_signal cancel_initialiser;
  asio::co_spawn(context, ask(*cell, stuck_init(stuck_calls), initialiser),
                 asio::bind_cancellation_slot(cancel_initialiser.slot(), asio::detached));
  asio::co_spawn(context, ask(*cell, gated_init(waiting_calls, gate, true), waiter), asio::detached);
  context.poll();
  // One caller is inside its initialiser and one is waiting for the turn. Both coroutines belong
  // to the context and live on without the cell.
  cell.reset();
  context.poll();
  ASSERT_TRUE(waiter.has_value());
  ASSERT_FALSE(waiter->has_value());
  EXPECT_EQ(waiter->error().message, kOperationCancelled);
  EXPECT_EQ(waiting_calls, 0);
  // This caller resumes after the cell is gone, so its way out of get_or_try_init must not touch
  // the cell's own members.
  cancel_initialiser.emit(asio::cancellation_type::terminal);
  context.run();
  ASSERT_TRUE(initialiser.has_value());
  EXPECT_FALSE(initialiser->has_value());
}

TEST(AsyncOnceCell, SingleInitialisationAcrossThreads) {
  AsyncOnceCell<int> cell;
  std::atomic<int> calls{0};
  constexpr int kCallers = 64;
  std::atomic<int> agreed{0}, finished{0};
  std::promise<void> done;
  Runtime runtime(4);  // declared after what its tasks touch: joined first
  for (int i = 0; i < kCallers; ++i) {
    runtime.spawn([](AsyncOnceCell<int>& c, std::atomic<int>& n, std::atomic<int>& ok, std::atomic<int>& fin,
                     std::promise<void>& all) -> asio::awaitable<void> {
      auto value = co_await c.get_or_try_init([&n]() -> asio::awaitable<velto::Result<int>> {
        ++n;
        // Gives up the thread in the middle of the initialisation, so that other callers can
        // arrive while the value is pending.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return 99;
      });
      if (value.has_value() && **value == 99) ++ok;
      // Each increment returns a different number, so just one task sees 64 and sets the promise;
      // a second set_value would throw.
      if (++fin == kCallers) all.set_value();
    }(cell, calls, agreed, finished, done));
  }
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(agreed.load(), kCallers);
}

}  // namespace
}  // namespace velto::runtime
