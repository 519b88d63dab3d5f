// The headless driver's desktop: events printed as lines, windows in memory,
// no monitor and no tray, timers that run on their own thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/headless_shell.hpp"

namespace velto::test {
namespace {

using platform::HeadlessShell;

// Collects the shell's output. The writer keeps a pointer to this object, so it must be declared
// before the shell and outlive it; the lock covers calls from another thread.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  std::function<void(std::string)> writer() {
    return [this](std::string line) {
      std::lock_guard lock(m);
      lines.push_back(std::move(line));
    };
  }
};

TEST(HeadlessShell, EventsArePrintedWithTheirPayloadTextUnchanged) {
  Lines out;
  HeadlessShell shell(out.writer());
  ASSERT_TRUE(shell.emit("notify_center_push", R"({"id":"a","n":[1, 2]})"));
  ASSERT_TRUE(shell.emit("tray_compose", "null"));
  ASSERT_TRUE(shell.emit("imap_event", R"("{\"type\":\"x\"}")"));
  // The payload is checked before anything is written: the three lines expected below leave no
  // place for this event.
  auto refused = shell.emit("bad", "{not json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "event bad not sent: its payload is not JSON");
  // The space in [1, 2] shows that the payload's own text is put into the line; parsing and
  // writing it again could change the spacing.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           R"({"event":"notify_center_push","payload":{"id":"a","n":[1, 2]}})",
                           R"({"event":"tray_compose","payload":null})",
                           R"({"event":"imap_event","payload":"{\"type\":\"x\"}"})",
                       }));
}

TEST(HeadlessShell, WindowsLiveInMemory) {
  // No event is emitted in this test, so the shell gets no writer.
  HeadlessShell shell(nullptr);
  bool load_started = false;
  platform::WindowParams params;
  params.label = "notify_center";
  params.width = 380;
  params.height = 90;
  params.visible = false;
  params.on_load_started = [&] { load_started = true; };
  ASSERT_TRUE(shell.create_window(params));
  EXPECT_TRUE(load_started);
  EXPECT_FALSE(shell.create_window(params));  // one window per label
  EXPECT_EQ(*shell.window_visible("notify_center"), false);
  ASSERT_TRUE(shell.set_inner_size("notify_center", 380, 250));
  ASSERT_TRUE(shell.set_position("notify_center", 1524, 774));
  ASSERT_TRUE(shell.show_window("notify_center"));
  ASSERT_TRUE(shell.focus_window("notify_center"));
  const auto w = shell.window("notify_center");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(w->x, 1524);
  EXPECT_EQ(w->y, 774);
  // The height is the 250 set above, not the 90 of the creation, and at scale 1.0 physical and
  // logical sizes agree.
  EXPECT_EQ(*shell.inner_size("notify_center"), (std::pair<std::uint32_t, std::uint32_t>{380, 250}));
  EXPECT_EQ(*shell.scale_factor("notify_center"), 1.0);
  // No monitor, no tray.
  EXPECT_EQ(*shell.current_monitor("notify_center"), std::nullopt);
  EXPECT_EQ(*shell.primary_monitor(), std::nullopt);
  EXPECT_TRUE(shell.available_monitors()->empty());
  EXPECT_FALSE(shell.has_tray("main-tray"));
  // Requests on a missing window fail.
  EXPECT_EQ(shell.show_window("main").error().message, "window `main` not found");
  EXPECT_FALSE(shell.window_focused("main"));
}

TEST(HeadlessShell, TimersRunOnceDueInTheirOrder) {
  HeadlessShell shell(nullptr);
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ran;
  auto mark = [&](int n) {
    // n is captured by value because the parameter is gone once mark returns; the rest lives in
    // the test body and is captured by reference.
    return [&, n] {
      std::lock_guard lock(m);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  // Far enough apart that a descheduled test thread cannot post the second one after the first is due.
  shell.post_after(std::chrono::milliseconds(500), mark(2));
  shell.post_after(std::chrono::milliseconds(0), mark(1));
  std::unique_lock lock(m);
  // The condition is checked under the lock before waiting, so timers that ran early are still
  // counted. Ten seconds is a limit for failure; a normal run ends after about half a second.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(HeadlessShell, PendingTimersAreDroppedWithTheShell) {
  bool ran = false;
  {
    HeadlessShell shell(nullptr);
    shell.post_after(std::chrono::hours(1), [&] { ran = true; });
  }
  // The shell's destructor has finished here, so it neither ran the function nor sat out the hour.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velto::test
