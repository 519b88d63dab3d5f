// The broadcast channel: fan-out, subscription start, dropping with no
// receiver, lagging by N, closing, and waiting receivers.
#include "runtime/broadcast.hpp"

#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "run_helpers.hpp"

namespace velto::runtime {
namespace {

// Exercises the broadcast channel on one thread: make_broadcast yields a sender and a first
// receiver, and further receivers come from sender.subscribe(). Most tests read with try_recv,
// which gives nullopt when nothing is ready and otherwise a message, a Lagged count or Closed. The
// last two await recv() in a coroutine on a local io_context, so poll() and run() decide when the
// receiver advances. Handles are dropped early by moving them into a variable in a small block.
RecvResult text(const char* value) { return RecvResult(std::string(value)); }

TEST(Broadcast, EveryReceiverGetsEveryMessageInOrder) {
  auto [sender, first] = make_broadcast(8);
  auto second = sender.subscribe();
  auto sent = sender.send("a");
  ASSERT_TRUE(sent.has_value());
  // A successful send reports how many receivers it reached, here first and second.
  EXPECT_EQ(*sent, 2u);
  ASSERT_TRUE(sender.send("b").has_value());
  for (auto* receiver : {&first, &second}) {
    EXPECT_EQ(receiver->try_recv(), text("a"));
    EXPECT_EQ(receiver->try_recv(), text("b"));
    EXPECT_EQ(receiver->try_recv(), std::nullopt);
  }
}

TEST(Broadcast, SendWithNoReceiverIsDropped) {
  auto [sender, receiver] = make_broadcast(4);
  { auto gone = std::move(receiver); }
  // The moved-from receiver must not count either, or the total would stay at 1.
  EXPECT_EQ(sender.receiver_count(), 0u);
  auto sent = sender.send("lost");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message, kNoReceivers);
  // A receiver subscribed afterwards never sees it.
  auto late = sender.subscribe();
  EXPECT_EQ(late.try_recv(), std::nullopt);
  ASSERT_TRUE(sender.send("kept").has_value());
  EXPECT_EQ(late.try_recv(), text("kept"));
}

TEST(Broadcast, NewReceiverSeesOnlyLaterMessages) {
  auto [sender, first] = make_broadcast(4);
  ASSERT_TRUE(sender.send("before").has_value());
  auto second = sender.subscribe();
  ASSERT_TRUE(sender.send("after").has_value());
  EXPECT_EQ(second.try_recv(), text("after"));
  // Reading through second took nothing from first, which still starts at its own oldest message.
  EXPECT_EQ(first.try_recv(), text("before"));
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostThenGetsTheOldestKept) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sent;
    std::uint64_t lost;  // 0: no Lagged notice expected
  };
  // The lost column is sent minus capacity, never below 0: 10 messages into capacity 4 keep
  // numbers 6 to 9 and lose 6.
  const Case cases[] = {
      {"exactly at capacity", 4, 4, 0},
      {"one past capacity", 4, 5, 1},
      {"far behind", 4, 10, 6},
      {"capacity one", 1, 3, 2},
      {"event channel size, one over", 64, 65, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_broadcast(c.capacity);
    auto keeps_up = sender.subscribe();
    for (int i = 0; i < c.sent; ++i) {
      ASSERT_TRUE(sender.send(std::to_string(i)).has_value());
      EXPECT_EQ(keeps_up.try_recv(), RecvResult(std::to_string(i)));  // unaffected by the other's lag
    }
    // The notice comes once, ahead of the messages that were kept.
    if (c.lost > 0) {
      EXPECT_EQ(receiver.try_recv(), RecvResult(Lagged{c.lost}));
    }
    // Each text is its own index, so the oldest kept message is numbered lost.
    for (int i = static_cast<int>(c.lost); i < c.sent; ++i) {
      EXPECT_EQ(receiver.try_recv(), RecvResult(std::to_string(i)));
    }
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
  }
}

TEST(Broadcast, ClosedOnlyAfterTheLastSenderIsGoneAndEverythingIsRead) {
  auto [sender, receiver] = make_broadcast(4);
  auto copy = sender;
  ASSERT_TRUE(sender.send("last").has_value());
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_recv(), text("last"));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);  // a copy still lives
  { auto gone = std::move(copy); }
  EXPECT_EQ(receiver.try_recv(), RecvResult(Closed{}));
  // Reading Closed does not use it up; a later call reports it again.
  EXPECT_EQ(receiver.try_recv(), RecvResult(Closed{}));
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnClose) {
  asio::io_context context;
  auto [sender, receiver] = make_broadcast(4);
  std::vector<RecvResult> got;
  // The lambda gets its references as parameters, which live in the coroutine frame. Captures
  // would die with the temporary closure while the coroutine is still suspended.
  asio::co_spawn(
      context,
      [](BroadcastReceiver& rx, std::vector<RecvResult>& out) -> asio::awaitable<void> {
        for (;;) {
          auto result = co_await rx.recv();
          out.push_back(result);
          if (std::holds_alternative<Closed>(result)) co_return;
        }
      }(receiver, got),
      asio::detached);
  context.poll();
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(sender.send("one").has_value());
  context.poll();
  EXPECT_EQ(got, (std::vector<RecvResult>{text("one")}));
  { auto gone = std::move(sender); }
  // The loop leaves on Closed, so the coroutine ends here.
  context.run();
  EXPECT_EQ(got, (std::vector<RecvResult>{text("one"), RecvResult(Closed{})}));
}

TEST(Broadcast, CancelledRecvConsumesNothing) {
  asio::io_context context;
  auto [sender, receiver] = make_broadcast(4);
  asio::cancellation_signal cancel;
  std::optional<RecvResult> got;
  asio::co_spawn(
      context,
      [](BroadcastReceiver& rx, std::optional<RecvResult>& out) -> asio::awaitable<void> {
        out.emplace(co_await rx.recv());
      }(receiver, got),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.run();
  // Cancellation arrives as a value. An exception out of recv() would skip the emplace and leave
  // got empty.
  EXPECT_EQ(got, RecvResult(RecvCancelled{}));
  ASSERT_TRUE(sender.send("next").has_value());
  EXPECT_EQ(receiver.try_recv(), text("next"));
}

}  // namespace
}  // namespace velto::runtime
