/*
 * Checks the conversion from nanoseconds to Unix milliseconds and the switch that simulates being
 * offline.
 */
#include <gtest/gtest.h>

#include "base/offline_switch.hpp"
#include "base/time.hpp"

TEST(Time, UnixMillisecondsTruncateAndClampBefore1970) {
  EXPECT_EQ(velto::unix_ms_from_ns(-86'400'000'000'000LL), 0);   // 1969-12-31
  EXPECT_EQ(velto::unix_ms_from_ns(1'999'500'000LL), 1999);       // 1970-01-01 00:00:01.9995
  EXPECT_GT(velto::now_unix_ms(), 1'700'000'000'000LL);
}

TEST(OfflineSwitch, StartsOffAndToggles) {
  EXPECT_FALSE(velto::simulated_offline());
  velto::set_simulated_offline(true);
  EXPECT_TRUE(velto::simulated_offline());
  // The switch is shared state, so it is turned off again for whatever runs next in this process.
  velto::set_simulated_offline(false);
  EXPECT_FALSE(velto::simulated_offline());
}
