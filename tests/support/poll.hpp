// Waiting for an outcome that only shows by asking again (a reply that is no
// longer pending, a counter that has moved), with a time limit. Between two
// attempts the thread rests a short while instead of spinning.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace velto::test {

inline constexpr std::chrono::milliseconds kPollInterval{20};

// Calls `attempt` until `done(result)` holds or `limit` has passed; gives the
// last result.
template <class Attempt, class Done>
auto poll_until(Attempt attempt, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto result = attempt();
    const auto now = std::chrono::steady_clock::now();
    if (done(result) || now >= deadline) return result;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(kPollInterval, left));  // polling interval, bounded by the deadline
  }
}

// True once `ready()` holds; false when it still does not after `limit`.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit) {
  return poll_until([&] { return static_cast<bool>(ready()); }, [](bool r) { return r; }, limit);
}

}  // namespace velto::test
