// Wall-clock helpers shared by every subsystem that stamps times.
#pragma once

#include <cstdint>

namespace velto {

// The system's wall clock (UTC) as milliseconds since 1970-01-01, sub-millisecond
// parts truncated; 0 when the clock reads earlier than 1970.
std::int64_t now_unix_ms();

// The same rule applied to a clock reading given in nanoseconds since the epoch
// (negative before 1970); split out so the truncation rule can be tested.
std::int64_t unix_ms_from_ns(std::int64_t ns_since_epoch);

}  // namespace velto
