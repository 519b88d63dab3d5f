/*
 * Turns system clock readings into whole Unix milliseconds through one shared conversion.
 */
#include "base/time.hpp"

#include <chrono>

namespace velto {

std::int64_t unix_ms_from_ns(std::int64_t ns) {
  if (ns < 0) return 0;
  // For example, 1'999'999 ns gives 1 ms.
  return ns / 1'000'000;
}

std::int64_t now_unix_ms() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return unix_ms_from_ns(static_cast<std::int64_t>(ns));
}

}  // namespace velto
