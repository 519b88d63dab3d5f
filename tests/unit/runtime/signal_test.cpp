// Signal: waiters before and after the set, a set from another thread, and a
// waiter cancelled before the set.
#include "runtime/signal.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velto::runtime {
namespace {

asio::awaitable<void> wait_into(std::shared_ptr<Signal> signal, std::optional<bool>& out) {
  auto waiting = Signal::wait(signal);
  out = co_await std::move(waiting);
}

TEST(Signal, WaitersBeforeAndAfterTheSetAllGoOn) {
  asio::io_context context;
  auto signal = std::make_shared<Signal>();
  std::vector<std::optional<bool>> early(3);
  for (auto& out : early) asio::co_spawn(context, wait_into(signal, out), asio::detached);
  context.poll();
  for (auto& out : early) EXPECT_FALSE(out.has_value());
  signal->set();
  signal->set();  // a second set changes nothing
  context.poll();
  for (auto& out : early) EXPECT_EQ(out, std::optional<bool>(true));
  std::optional<bool> late;
  asio::co_spawn(context, wait_into(signal, late), asio::detached);
  context.restart();
  context.poll();
  EXPECT_EQ(late, std::optional<bool>(true));
}

TEST(Signal, SetFromAnotherThreadResumesTheWaiterOnItsOwnContext) {
  asio::io_context context;
  auto signal = std::make_shared<Signal>();
  std::optional<bool> out;
  asio::co_spawn(context, wait_into(signal, out), asio::detached);
  context.poll();
  std::thread setter([signal] { signal->set(); });
  setter.join();
  EXPECT_FALSE(out.has_value());  // resumed by posting, never inline
  context.restart();
  context.run();
  EXPECT_EQ(out, std::optional<bool>(true));
}

TEST(Signal, ACancelledWaiterGetsFalseAndTheOthersStillWait) {
  asio::io_context context;
  auto signal = std::make_shared<Signal>();
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled, kept;
  asio::co_spawn(context, wait_into(signal, cancelled), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(context, wait_into(signal, kept), asio::detached);
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  EXPECT_EQ(cancelled, std::optional<bool>(false));
  EXPECT_FALSE(kept.has_value());
  signal->set();
  context.restart();
  context.poll();
  EXPECT_EQ(kept, std::optional<bool>(true));
}

}  // namespace
}  // namespace velto::runtime
