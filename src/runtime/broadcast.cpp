// The broadcast channel's ring of recent messages, shared by all receivers;
// each receiver only remembers the sequence number it reads next.
#include "runtime/broadcast.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/detail/waiter.hpp"

namespace velto::runtime {

namespace detail {

struct BroadcastState {
  using WaiterPtr = std::shared_ptr<Waiter<bool>>;

  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  const std::size_t capacity;
  std::mutex lock;
  // The most recent messages, oldest first; the front's sequence number is
  // next_seq - ring.size().
  std::deque<std::shared_ptr<const std::string>> ring;
  std::uint64_t next_seq = 0;  // sequence number the next message gets
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<WaiterPtr> waiters;  // receivers suspended in recv

  std::uint64_t oldest_seq() const { return next_seq - ring.size(); }

  // Completes every suspended recv so that it looks at the channel again.
  // Called with `lock` held; the caller completes them after unlocking.
  std::vector<WaiterPtr> take_waiters() { return std::exchange(waiters, {}); }

  static void wake(std::vector<WaiterPtr>& waiters) {
    for (auto& waiter : waiters) waiter->complete(true);
  }
};

}  // namespace detail

using detail::BroadcastState;

// ---- sender ----

BroadcastSender::BroadcastSender(std::shared_ptr<BroadcastState> state) : state_(std::move(state)) {
  std::lock_guard guard(state_->lock);
  ++state_->senders;
}

BroadcastSender::BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}

BroadcastSender& BroadcastSender::operator=(const BroadcastSender& other) {
  if (this != &other && state_ != other.state_) {
    BroadcastSender copy(other);
    drop();
    state_ = std::move(copy.state_);
  }
  return *this;
}

BroadcastSender::BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

BroadcastSender::~BroadcastSender() { drop(); }

void BroadcastSender::drop() {
  auto state = std::move(state_);
  if (!state) return;
  std::vector<BroadcastState::WaiterPtr> wake;
  {
    std::lock_guard guard(state->lock);
    // The last sender gone closes the channel for receivers that are waiting.
    if (--state->senders == 0) wake = state->take_waiters();
  }
  BroadcastState::wake(wake);
}

velto::Result<std::size_t> BroadcastSender::send(std::string text) const {
  if (!state_) return velto::fail(kNoReceivers);
  auto message = std::make_shared<const std::string>(std::move(text));
  std::vector<BroadcastState::WaiterPtr> wake;
  std::size_t receivers = 0;
  {
    std::lock_guard guard(state_->lock);
    receivers = state_->receivers;
    if (receivers == 0) return velto::fail(kNoReceivers);
    state_->ring.push_back(std::move(message));
    ++state_->next_seq;
    if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
    wake = state_->take_waiters();
  }
  BroadcastState::wake(wake);
  return receivers;
}

BroadcastReceiver BroadcastSender::subscribe() const {
  if (!state_) return BroadcastReceiver(nullptr, 0);  // a moved-from sender: closed at once
  std::uint64_t next = 0;
  {
    std::lock_guard guard(state_->lock);
    next = state_->next_seq;
  }
  return BroadcastReceiver(state_, next);
}

std::size_t BroadcastSender::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard guard(state_->lock);
  return state_->receivers;
}

// ---- receiver ----

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<BroadcastState> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {
  if (!state_) return;
  std::lock_guard guard(state_->lock);
  ++state_->receivers;
}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() { drop(); }

void BroadcastReceiver::drop() {
  auto state = std::move(state_);
  if (!state) return;
  std::lock_guard guard(state->lock);
  --state->receivers;
}

std::optional<RecvResult> BroadcastReceiver::try_recv() {
  if (!state_) return RecvResult(Closed{});
  std::lock_guard guard(state_->lock);
  BroadcastState& s = *state_;
  const std::uint64_t oldest = s.oldest_seq();
  if (next_ < oldest) {
    // Lost to the capacity: report the gap once, then go on from the oldest kept.
    Lagged lagged{oldest - next_};
    next_ = oldest;
    return RecvResult(lagged);
  }
  if (next_ < s.next_seq) {
    const auto& message = s.ring[static_cast<std::size_t>(next_ - oldest)];
    ++next_;
    return RecvResult(std::string(*message));
  }
  if (s.senders == 0) return RecvResult(Closed{});
  return std::nullopt;
}

asio::awaitable<RecvResult> BroadcastReceiver::recv() {
  for (;;) {
    if (auto ready = try_recv()) co_return std::move(*ready);
    auto state = state_;
    const std::uint64_t next = next_;
    auto enqueue = [state, next](BroadcastState::WaiterPtr waiter) {
      bool now = false;
      {
        std::lock_guard guard(state->lock);
        // A message or the close may have come since try_recv.
        if (next != state->next_seq || state->senders == 0) {
          now = true;
        } else {
          state->waiters.push_back(waiter);
        }
      }
      if (now) waiter->complete(true);
    };
    auto cancel = [state](const BroadcastState::WaiterPtr& waiter) {
      detail::cancel_waiting(state->lock, state->waiters, waiter, false);
    };
    // Named, not a temporary inside co_await (see detail::suspend).
    auto wait = detail::suspend<bool>(std::move(enqueue), std::move(cancel));
    const bool woken = co_await std::move(wait);
    if (!woken) co_return RecvCancelled{};
  }
}

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<BroadcastState>(capacity);
  BroadcastSender sender(state);
  BroadcastReceiver receiver(state, 0);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace velto::runtime
