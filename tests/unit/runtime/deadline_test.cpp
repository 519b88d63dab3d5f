// with_deadline: the operation's value when it is in time, TimedOut and a
// cancelled, fully unwound operation when it is not.
#include "runtime/deadline.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "run_helpers.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;

// Runs with_deadline over operations that finish, stall, throw or nest, each driven by run_to_end
// on a local io_context. A stalled wait uses a timer set to time_point::max(), so only
// cancellation ends it, and a 1 ms deadline supplies that. Two traces show the unwinding: an
// error_code written by the operation tells how its wait ended, and the use_count of a shared_ptr
// passed into its frame tells whether that frame is gone.
asio::awaitable<int> answer(int value) { co_return value; }

// Waits on a timer that never expires; records how the wait ended.
asio::awaitable<int> endless_wait(std::shared_ptr<int> held, std::error_code* ended_with) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error& e) {
    *ended_with = e.code();
    // Rethrown so that the coroutine ends by exception, like an operation that does not handle
    // cancellation itself.
    throw;
  }
  (void)held;
  co_return 1;
}

TEST(WithDeadline, ValueArrivesInTime) {
  asio::io_context context;
  // run_to_end returns once the context has no work left, so a deadline timer still armed after
  // the answer would hold the test for the full hour.
  auto result = run_to_end(context, with_deadline(answer(42), 1h));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

TEST(WithDeadline, ExpiredDeadlineCancelsTheOperationAndFreesWhatItHeld) {
  asio::io_context context;
  auto held = std::make_shared<int>(7);
  std::error_code ended_with;
  auto result = run_to_end(context, with_deadline(endless_wait(held, &ended_with), 1ms));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TimedOut{});
  EXPECT_EQ(ended_with, asio::error::operation_aborted);
  EXPECT_EQ(held.use_count(), 1);  // the cancelled coroutine's frame is gone
}

TEST(WithDeadline, VoidOperationInTimeAndLate) {
  asio::io_context context;
  bool ran = false;
  auto quick = [](bool* flag) -> asio::awaitable<void> {
    *flag = true;
    co_return;
  };
  auto in_time = run_to_end(context, with_deadline(quick(&ran), 1h));
  EXPECT_TRUE(in_time.has_value());
  EXPECT_TRUE(ran);

  auto forever = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto late = run_to_end(context, with_deadline(forever(), 1ms));
  EXPECT_FALSE(late.has_value());
}

TEST(WithDeadline, ExceptionOfAnOperationThatFinishedFirstIsRethrown) {
  asio::io_context context;
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // call failing(), before with_deadline had anything to run.
    co_return 0;
  };
  EXPECT_THROW(run_to_end(context, with_deadline(failing(), 1h)), std::runtime_error);
}

TEST(WithDeadline, PendingSocketReadIsAbortedAndTheSocketStaysUsable) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(context);
  asio::ip::tcp::socket server(context);
  // The listening socket queues the connection, so connect() can finish before accept() is called
  // on the same thread.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  std::error_code read_ended;
  auto held = std::make_shared<int>(0);
  auto read_one = [](asio::ip::tcp::socket& socket, std::shared_ptr<int> guard,
                     std::error_code* ended) -> asio::awaitable<std::size_t> {
    char byte = 0;
    // as_tuple turns the abort into an error code, so read_one ends normally with a byte count
    // instead of throwing.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    *ended = ec;
    (void)guard;
    co_return n;
  };
  auto late = run_to_end(context, with_deadline(read_one(server, held, &read_ended), 1ms));
  // The aborted read still returned a count, yet the outcome is a timeout because the deadline
  // passed first.
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(read_ended, asio::error::operation_aborted);
  EXPECT_EQ(held.use_count(), 1);

  // No read is left pending on the socket: a fresh read gets the next byte.
  asio::write(client, asio::buffer("x", 1));
  auto in_time = run_to_end(context, with_deadline(read_one(server, held, &read_ended), 1h));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(*in_time, 1u);
  EXPECT_FALSE(read_ended);
}

TEST(WithDeadline, OuterDeadlineCancelsAnInnerOneStillRunning) {
  asio::io_context context;
  auto held = std::make_shared<int>(0);
  std::error_code ended_with;
  auto nested = [](std::shared_ptr<int> guard, std::error_code* ended) -> asio::awaitable<int> {
    auto inner = co_await with_deadline(endless_wait(guard, ended), 1h);
    co_return inner.has_value() ? 1 : 2;
  };
  auto result = run_to_end(context, with_deadline(nested(held, &ended_with), 1ms));
  EXPECT_FALSE(result.has_value());
  // The inner deadline has an hour to go, so this abort comes from the outer one, passed down
  // through the inner with_deadline.
  EXPECT_EQ(ended_with, asio::error::operation_aborted);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace velto::runtime
