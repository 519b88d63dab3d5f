// A broadcast channel of texts with a fixed capacity: every message goes to
// every receiver subscribed when it was sent; a receiver that falls too far
// behind loses the oldest messages and is told how many.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace velto::runtime {

namespace detail {
struct BroadcastState;
}

// The receiver fell more than the capacity behind: `missed` messages were lost
// for it; its next recv gives the oldest message still kept.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// Every sender is gone and this receiver has read everything that was kept.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
// The awaiting coroutine was cancelled while it waited; nothing was consumed.
struct RecvCancelled {
  friend bool operator==(const RecvCancelled&, const RecvCancelled&) = default;
};

using RecvResult = std::variant<std::string, Lagged, Closed, RecvCancelled>;

// The error text of a send while no receiver is subscribed (the message is dropped).
inline constexpr const char* kNoReceivers = "broadcast has no receivers";

class BroadcastReceiver;

// The sending side. Copies share the channel; the channel closes for the
// receivers when the last copy is gone.
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other);
  BroadcastSender& operator=(const BroadcastSender& other);
  BroadcastSender(BroadcastSender&& other) noexcept;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept;
  ~BroadcastSender();

  // Queues `text` for every receiver subscribed now and gives their number.
  // With no receiver subscribed the message is dropped and kNoReceivers is
  // returned. When the channel holds `capacity` messages the oldest is
  // dropped to make room, and receivers that had not read it will lag.
  velto::Result<std::size_t> send(std::string text) const;

  // A new receiver that sees only the messages sent after this call.
  BroadcastReceiver subscribe() const;

  std::size_t receiver_count() const;

 private:
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState> state);
  void drop();
  std::shared_ptr<detail::BroadcastState> state_;
};

// One receiving side. Movable, not copyable; used by one coroutine at a time.
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // The next message, waiting for one when none is queued for this receiver.
  // Lagged when messages were lost for it (the following call continues with
  // the oldest kept), Closed when every sender is gone and nothing is left,
  // RecvCancelled when the awaiting coroutine was cancelled.
  asio::awaitable<RecvResult> recv();

  // As recv without waiting: nothing when no message is queued and a sender
  // is still alive.
  std::optional<RecvResult> try_recv();

 private:
  friend class BroadcastSender;
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state, std::uint64_t next);
  void drop();
  std::shared_ptr<detail::BroadcastState> state_;
  std::uint64_t next_ = 0;  // sequence number of the next message for this receiver
};

// A channel that keeps at most `capacity` messages (at least 1), with its
// first sender and receiver.
std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);

}  // namespace velto::runtime
