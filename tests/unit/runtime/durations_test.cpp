// Durations: the defaults, scaling, and the process-wide value.
#include "runtime/durations.hpp"

#include <gtest/gtest.h>

namespace velto::runtime {
namespace {

using std::chrono::milliseconds;

// Checks the default member values of Durations against a table, then scaled(), then the
// process-wide value that durations() reads and set_durations() replaces. The last test changes
// that shared value and puts it back at its end, so that later tests in the same process find what
// was there before.
TEST(Durations, DefaultsMatchTheProtocolLimits) {
  const Durations d;
  struct Row {
    const char* name;
    milliseconds actual;
    milliseconds expected;
  };
  const Row rows[] = {
      {"imap_op", d.imap_op, 60s},
      {"imap_connect", d.imap_connect, 30s},
      {"imap_idle_reuse_check", d.imap_idle_reuse_check, 90s},
      {"imap_noop", d.imap_noop, 5s},
      {"imap_keepalive_sweep", d.imap_keepalive_sweep, 30s},
      {"idle_cycle", d.idle_cycle, 540s},
      {"idle_step", d.idle_step, 30s},
      {"idle_reconnect_initial", d.idle_reconnect_initial, 5s},
      {"idle_reconnect_max", d.idle_reconnect_max, 30s},
      {"imap_probe", d.imap_probe, 7s},
      {"ephemeral_append", d.ephemeral_append, 60s},
      {"smtp_step", d.smtp_step, 60s},
      {"smtp_pool_idle", d.smtp_pool_idle, 60s},
      {"http_connect", d.http_connect, 10s},
      {"http_pool_idle", d.http_pool_idle, 90s},
      {"proxy_request", d.proxy_request, 60s},
      {"proxy_base64_request", d.proxy_base64_request, 120s},
      {"groupware_login", d.groupware_login, 30s},
      {"raw_message_request", d.raw_message_request, 30s},
      {"download_connect", d.download_connect, 10s},
      {"download_to_disk", d.download_to_disk, 300s},
      {"download_in_memory", d.download_in_memory, 120s},
      {"oauth_signin", d.oauth_signin, 300s},
      {"oauth_refresh_margin", d.oauth_refresh_margin, 60s},
      {"sqlite_busy", d.sqlite_busy, 5000ms},
      {"attachment_text_extract", d.attachment_text_extract, 30s},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run names each row that differs.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(Durations, ScaledMultipliesEveryMember) {
  const Durations d = Durations{}.scaled(0.001);
  EXPECT_EQ(d.imap_op, 60ms);
  EXPECT_EQ(d.idle_cycle, 540ms);
  EXPECT_EQ(d.oauth_signin, 300ms);
  EXPECT_EQ(d.sqlite_busy, 5ms);
  // This member has no row in the defaults table; the factor 0.001 implies a default of 120 s.
  EXPECT_EQ(d.dav_request, 120ms);
  const Durations up = Durations{}.scaled(2.0);
  EXPECT_EQ(up.imap_noop, 10s);
}

TEST(Durations, ScaledNeverCollapsesToZero) {
  const Durations d = Durations{}.scaled(1e-9);
  // 60 s times 1e-9 is 0.00006 ms, which would become 0 in whole milliseconds; the result is held
  // at 1 ms.
  EXPECT_EQ(d.imap_op, 1ms);
  EXPECT_EQ(d.imap_noop, 1ms);
}

TEST(Durations, SetDurationsIsSeenAndOldReferencesStayValid) {
  // A reference to the value in force now. set_durations must leave this object alone and publish
  // another one for the check on before to hold.
  const Durations& before = durations();
  const Durations saved = before;
  Durations changed = saved;
  changed.imap_op = 1234ms;
  set_durations(changed);
  EXPECT_EQ(durations().imap_op, 1234ms);
  EXPECT_EQ(before.imap_op, saved.imap_op);  // still readable, still the old value
  set_durations(saved);
  EXPECT_EQ(durations().imap_op, saved.imap_op);
}

}  // namespace
}  // namespace velto::runtime
