// The notification centre against a fake desktop and an injected monotonic
// clock: placement, presentation, hiding, the close pause, the queue before
// the page is ready, and pushes racing a ready call.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_services.hpp"
#include "app/notify_center.hpp"
#include "commands/desktop_commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "records/notify_item.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "unit/desktop/fake_desktop.hpp"

namespace velto::test {
namespace {

using nlohmann::json;
using Log = std::vector<std::string>;
using platform::Monitor;

// The smallest item a test needs; tests tell items apart by their id.
records::NotifyItem item(std::string id) {
  records::NotifyItem i;
  i.id = std::move(id);
  i.kind = "k";
  i.title = "t";
  return i;
}

// Compares whole entries, so "show notify_center" does not count "show main".
std::size_t count_of(const Log& log, const std::string& entry) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

// A centre on a fake desktop with a hand-moved clock and its diagnostic lines kept.
struct Rig {
  // The order of the members matters: center keeps using the desktop, the clock and the line list,
  // so they are built before it and destroyed after it.
  FakeDesktop desktop;
  // Time moves only when a test assigns it. Atomic because the racing test pushes from several
  // threads.
  std::atomic<std::int64_t> now_ms{1'000'000};
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  app::NotifyCenter center{desktop, app::NotifyCenter::Options{
                                        [this] { return now_ms.load(); },
                                        [this](std::string_view line) {
                                          std::lock_guard lock(lines_mutex);
                                          lines.emplace_back(line);
                                        },
                                    }};
  // With a current monitor present, the centre has no need of a fallback and writes no line about
  // one. At height 90 this screen gives the position 1524 934.
  Rig() { desktop.set_monitors(Monitor{0, 0, 1920, 1080, 1}, std::nullopt, {}); }
};

TEST(NotifyPlacement, BottomRightOfTheMonitorInLogicalUnits) {
  struct Case {
    const char* name;
    std::optional<Monitor> monitor;
    double height;
    app::Position expected;
  };
  // The window is 380 wide and keeps 16 units to the right edge and 56 to the bottom: 1920 - 380 -
  // 16 = 1524 and 1080 - 90 - 56 = 934. Monitor values are physical and are divided by the scale
  // first: at scale 2, x is 3840 / 2 + 5120 / 2 - 396 = 4084. Without a monitor the result is that
  // of a 1920 x 1080 screen at the origin, and a scale of 0 counts as 1.
  const Case cases[] = {
      {"full_hd", Monitor{0, 0, 1920, 1080, 1}, 90, {1524, 934}},
      {"same_screen_at_1.5", Monitor{0, 0, 2880, 1620, 1.5}, 90, {1524, 934}},
      {"left_of_primary", Monitor{-1920, 0, 1920, 1080, 1}, 200, {-396, 824}},
      {"right_of_primary_at_2", Monitor{3840, 0, 5120, 2880, 2}, 90, {4084, 1294}},
      {"no_monitor", std::nullopt, 120, {1524, 904}},
      {"scale_unusable", Monitor{0, 0, 1920, 1080, 0}, 90, {1524, 934}},
  };
  for (const Case& c : cases) EXPECT_EQ(app::notify_window_position(c.monitor, c.height), c.expected) << c.name;
}

TEST(NotifyPlacement, ResizeClampsTheHeight) {
  // The range is 60 to 600 with both ends included. Values inside it pass unchanged, fractions
  // too, and a negative height becomes 60.
  const std::pair<double, double> cases[] = {{10, 60}, {1000, 600}, {250, 250}, {60, 60},
                                             {600, 600}, {-5, 60}, {60.5, 60.5}};
  for (auto [asked, got] : cases) EXPECT_EQ(app::clamp_notify_height(asked), got) << asked;
}

TEST(NotifyWindow, CreatedHiddenOnceWithItsAttributes) {
  Rig rig;
  ASSERT_TRUE(rig.center.ensure_window());
  ASSERT_TRUE(rig.center.ensure_window());
  // Two calls, one creation: the second finds the window and asks the desktop for nothing.
  EXPECT_EQ(rig.desktop.log(), Log{"create notify_center"});
  const auto w = rig.desktop.window("notify_center");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->params.page, "index.html#/notify-center");
  EXPECT_EQ(w->params.title, "velto-all notifications");
  EXPECT_EQ(w->params.init_script, "window.__veltoWindowKind = 'notify_center';");
  EXPECT_EQ(w->params.width, 380);
  EXPECT_EQ(w->params.height, 90);
  EXPECT_FALSE(w->params.resizable);
  EXPECT_FALSE(w->params.decorations);
  EXPECT_TRUE(w->params.always_on_top);
  EXPECT_TRUE(w->params.skip_taskbar);
  EXPECT_FALSE(w->params.visible);
  EXPECT_FALSE(w->params.focused);
  EXPECT_TRUE(w->params.transparent);
}

TEST(NotifyWindow, MonitorChainAndItsLines) {
  // The three monitors give three different positions, so each case shows which one was used.
  const Monitor current{0, 0, 1920, 1080, 1};
  const Monitor primary{0, 0, 2560, 1440, 1};
  const Monitor first{-1920, 0, 1920, 1080, 1};
  struct Case {
    const char* name;
    std::optional<Monitor> current, primary;
    std::vector<Monitor> all;
    // The request to make fail, or nullptr for none.
    const char* failing;
    std::string position;
    std::vector<std::string> lines;
  };
  // The order is current, then primary, then first in the list, then the fixed 1920 x 1080 screen.
  // A request that fails counts as one with no answer. Each step past the current monitor writes
  // one line. The primary gives 2560 - 396 = 2164 and 1440 - 146 = 1294; the first one lies to the
  // left, so x is -1920 + 1920 - 396 = -396.
  const Case cases[] = {
      {"current", current, primary, {first}, nullptr, "position notify_center 1524 934", {}},
      {"primary", std::nullopt, primary, {first}, nullptr, "position notify_center 2164 1294",
       {std::string(app::kLineFallbackPrimary)}},
      {"current_fails", current, primary, {first}, "monitor", "position notify_center 2164 1294",
       {std::string(app::kLineFallbackPrimary)}},
      {"first", std::nullopt, std::nullopt, {first, current}, nullptr, "position notify_center -396 934",
       {std::string(app::kLineFallbackFirst)}},
      {"none", std::nullopt, std::nullopt, {}, nullptr, "position notify_center 1524 934",
       {std::string(app::kLineNoMonitors)}},
      {"enumeration_fails", std::nullopt, std::nullopt, {first}, "monitors", "position notify_center 1524 934",
       {std::string(app::kLineNoMonitors)}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.desktop.set_monitors(c.current, c.primary, c.all);
    if (c.failing) rig.desktop.fail(c.failing);
    ASSERT_TRUE(rig.center.ensure_window());
    // Drops the "create" entry, so the log below starts with the presentation.
    rig.desktop.take_log();
    rig.center.show_window();
    // Placed first, then restored and shown; never focused.
    EXPECT_EQ(rig.desktop.log(), (Log{c.position, "unminimize notify_center", "show notify_center"})) << c.name;
    EXPECT_EQ(rig.lines, c.lines) << c.name;
  }
}

TEST(NotifyWindow, PresentationReadsTheCurrentHeight) {
  // The position depends on the height read back from the window, physical height divided by
  // scale: 500 / 2 = 250, and 1080 - 250 - 56 = 774. If the size cannot be read, the initial
  // height 90 is used, giving 934. If the scale cannot be read, it counts as 1, so 500 physical
  // pixels are taken as 500 units: 1080 - 500 - 56 = 524.
  struct Case {
    const char* name;
    double scale;
    const char* failing;
    const char* position;
  };
  // The window is 250 logical units high; the monitor 1920 x 1080 at scale 1.
  const Case cases[] = {
      {"scale_1", 1, nullptr, "position notify_center 1524 774"},
      {"scale_2", 2, nullptr, "position notify_center 1524 774"},
      {"size_unreadable", 1, "inner_size", "position notify_center 1524 934"},
      {"scale_unreadable", 2, "scale", "position notify_center 1524 524"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.desktop.set_scale(c.scale);
    ASSERT_TRUE(rig.center.ensure_window());
    ASSERT_TRUE(rig.center.resize(250));
    // Set after the resize, so the window already has its 250 units and the failure meets the
    // presentation.
    if (c.failing) rig.desktop.fail(c.failing);
    rig.desktop.take_log();
    rig.center.show_window();
    EXPECT_EQ(rig.desktop.log().front(), c.position) << c.name;
  }
}

TEST(NotifyWindow, ResizeKeepsTheWidthAndTheBottomAnchor) {
  // The bottom edge stays at 1024 whatever the height: 964 + 60, 424 + 600 and 774 + 250. The
  // height is clamped before both requests, and the size is set before the window is moved.
  const std::pair<double, Log> cases[] = {
      {10, {"size notify_center 380 60", "position notify_center 1524 964"}},
      {1000, {"size notify_center 380 600", "position notify_center 1524 424"}},
      {250, {"size notify_center 380 250", "position notify_center 1524 774"}},
  };
  for (const auto& [height, requests] : cases) {
    Rig rig;
    ASSERT_TRUE(rig.center.ensure_window());
    rig.desktop.take_log();
    EXPECT_TRUE(rig.center.resize(height)) << height;
    EXPECT_EQ(rig.desktop.log(), requests) << height;
  }
}

TEST(NotifyWindow, ResizeWithoutWindowOrWithAFailingShell) {
  Rig rig;
  // Without a window a resize succeeds and does nothing; it does not create one.
  EXPECT_TRUE(rig.center.resize(200));
  EXPECT_EQ(rig.desktop.log(), Log{});
  ASSERT_TRUE(rig.center.ensure_window());
  rig.desktop.fail("size");
  rig.desktop.take_log();
  auto r = rig.center.resize(200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "size failed");
  EXPECT_EQ(rig.desktop.log(), Log{"size notify_center 380 200"});  // not re-placed
}

TEST(NotifyWindow, HideAndUserClose) {
  Rig rig;
  rig.center.hide();
  rig.center.user_close();
  EXPECT_EQ(rig.desktop.log(), Log{});
  EXPECT_TRUE(rig.lines.empty());
  // user_close records its time before it looks for a window, so a push soon after will not
  // present one.
  EXPECT_FALSE(rig.center.presentation_allowed());  // the stamp is kept without a window

  // Creates and presents the window, so that the two calls below have something to hide.
  ASSERT_TRUE(rig.center.open());
  rig.desktop.take_log();
  rig.center.hide();
  rig.center.user_close();
  // Both ways of hiding make the same three requests, ending far off the screen and minimized.
  // They differ in the line they write and in the pause that user_close starts.
  const Log hide_steps{"hide notify_center", "position notify_center -10000 -10000", "minimize notify_center"};
  Log both = hide_steps;
  both.insert(both.end(), hide_steps.begin(), hide_steps.end());
  EXPECT_EQ(rig.desktop.log(), both);
  EXPECT_EQ(rig.lines, (std::vector<std::string>{std::string(app::kLineHide),
                                                 "[notify_center] user_close: hide + suppression armed for 120000ms"}));
}

TEST(NotifyQueue, TheCloseRunsOnTheMonotonicClockAndOpenLiftsIt) {
  Rig rig;
  ASSERT_TRUE(rig.center.ensure_window());  // a new window's page starts loading
  // Must follow ensure_window: the start of the page load marks the page as not ready, and pushes
  // would then be queued instead of emitted.
  rig.center.ready();
  rig.center.user_close();
  const std::int64_t closed = rig.now_ms;
  struct Step {
    std::int64_t after_ms;
    bool shown;
  };
  // The pause lasts 120000 ms and is over at exactly that point: 119999 is still silent, 120000
  // presents.
  const Step steps[] = {{0, false}, {60'000, false}, {119'999, false}, {120'000, true}, {121'000, true}};
  int n = 0;
  for (const Step& s : steps) {
    rig.now_ms = closed + s.after_ms;
    rig.desktop.take_log();
    ASSERT_TRUE(rig.center.push(item(std::to_string(n++))));
    const Log log = rig.desktop.log();
    // The pause holds back the window, not the event: the page gets every item even while closed.
    EXPECT_EQ(count_of(log, "emit notify_center_push"), 1u) << s.after_ms;
    EXPECT_EQ(count_of(log, "show notify_center"), s.shown ? 1u : 0u) << s.after_ms;
  }
  // A new close, then an explicit open: presented at once and the pause is over.
  rig.center.user_close();
  // The clock has not moved since the new close, so its pause would still have the full 120000 ms
  // to run. The show counted below can come only from open lifting it.
  ASSERT_TRUE(rig.center.open());
  rig.desktop.take_log();
  ASSERT_TRUE(rig.center.push(item("after-open")));
  EXPECT_EQ(count_of(rig.desktop.log(), "show notify_center"), 1u);
}

TEST(NotifyQueue, ThirtyThreePushesBeforeReady) {
  Rig rig;
  // The first push creates the window, but its page has not reported ready, so items collect in
  // the queue. The 33rd push finds 32 waiting and is dropped, yet still returns success.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(rig.center.push(item("n" + std::to_string(i)))) << i;
  EXPECT_EQ(rig.center.pending_count(), 32u);
  EXPECT_EQ(rig.lines, std::vector<std::string>{"[notify_center] pending queue full (32); dropping push"});
  EXPECT_TRUE(rig.desktop.events().empty());
  EXPECT_EQ(count_of(rig.desktop.log(), "show notify_center"), 0u);

  rig.center.ready();
  const auto events = rig.desktop.events();
  ASSERT_EQ(events.size(), 32u);
  for (int i = 0; i < 32; ++i) {
    // The payload starts after the first space. All events here have the same name, so the offset
    // found in the first one fits the others.
    const json payload = json::parse(events[static_cast<std::size_t>(i)].substr(events[0].find(' ') + 1));
    // Items leave the queue in the order they came, and the dropped one is the newest, n32.
    EXPECT_EQ(payload["id"], "n" + std::to_string(i));
  }
  // The whole batch is presented once, not once per item.
  EXPECT_EQ(count_of(rig.desktop.log(), "show notify_center"), 1u);
  EXPECT_EQ(rig.center.pending_count(), 0u);
}

TEST(NotifyQueue, ReadyWithNothingQueuedOrWhileClosedDoesNotPresent) {
  Rig rig;
  ASSERT_TRUE(rig.center.ensure_window());
  rig.center.ready();
  EXPECT_TRUE(rig.center.window_ready());
  EXPECT_EQ(count_of(rig.desktop.log(), "show notify_center"), 0u);

  Rig closed;
  closed.center.user_close();
  ASSERT_TRUE(closed.center.push(item("a")));
  // The queued item is still delivered to the page, but the pause from user_close keeps the window
  // hidden.
  closed.center.ready();
  EXPECT_EQ(closed.desktop.events().size(), 1u);
  EXPECT_EQ(count_of(closed.desktop.log(), "show notify_center"), 0u);
}

TEST(NotifyQueue, FailuresOfWindowAndEmission) {
  Rig no_window;
  no_window.desktop.fail("create");
  auto r = no_window.center.push(item("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot create the window");
  // An item whose window could not be made is not left in the queue, so the caller who gets the
  // error can push it again without a double.
  EXPECT_EQ(no_window.center.pending_count(), 0u);
  auto opened = no_window.center.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "cannot create the window");

  Rig no_emit;
  ASSERT_TRUE(no_emit.center.ensure_window());
  // Without this the push would be queued and would not reach the failing emission.
  no_emit.center.ready();
  no_emit.desktop.fail("emit");
  no_emit.desktop.take_log();
  auto e = no_emit.center.push(item("a"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "emit failed");
  // Presentation comes after a successful emission, so a failed one does not bring up a window
  // without the new item.
  EXPECT_EQ(count_of(no_emit.desktop.log(), "show notify_center"), 0u);
}

TEST(NotifyQueue, APageReloadQueuesPushesUntilTheNextReady) {
  Rig rig;
  ASSERT_TRUE(rig.center.push(item("first")));
  rig.center.ready();
  ASSERT_EQ(rig.desktop.events().size(), 1u);
  // Runs the callback the centre gave when it created the window; this is how it learns that the
  // page is gone.
  rig.desktop.reload("notify_center");
  EXPECT_FALSE(rig.center.window_ready());
  ASSERT_TRUE(rig.center.push(item("second")));
  EXPECT_EQ(rig.desktop.events().size(), 1u);  // waits for the reloaded page
  rig.center.ready();
  ASSERT_EQ(rig.desktop.events().size(), 2u);
  EXPECT_NE(rig.desktop.events()[1].find(R"("id":"second")"), std::string::npos);
}

TEST(NotifyQueue, PushesRacingAReadyCallNeverLeaveAnItemBehind) {
  constexpr int kRounds = 300, kThreads = 4, kPerThread = 8;  // 32 items: the queue never overflows
  for (int round = 0; round < kRounds; ++round) {
    Rig rig;
    // Creating the window before the threads start keeps the page load, which clears the ready
    // state, out of the race.
    ASSERT_TRUE(rig.center.ensure_window());
    // All threads spin on this flag and are let go together, which makes pushes and the ready call
    // more likely to overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // The ids run from 0 to 31 without repeats. Results are ignored in the thread; the totals
        // are checked after the joins.
        for (int i = 0; i < kPerThread; ++i) (void)rig.center.push(item(std::to_string(t * kPerThread + i)));
      });
    }
    std::thread ready([&] {
      while (!go) std::this_thread::yield();
      rig.center.ready();
    });
    go = true;
    for (auto& p : pushers) p.join();
    ready.join();
    // A push is either queued before ready drains the queue or emitted directly. An item queued
    // just after the drain would stay behind, showing up here as a pending count above 0 and below
    // as fewer than 32 events.
    ASSERT_EQ(rig.center.pending_count(), 0u) << "round " << round;
    ASSERT_EQ(rig.desktop.events().size(), static_cast<std::size_t>(kThreads * kPerThread)) << "round " << round;
  }
}

TEST(NotifyEvents, ActivateDismissClear) {
  Rig with_main;
  with_main.desktop.add_window("main", false, false);
  ASSERT_TRUE(with_main.center.activate("/mail/inbox"));
  // The main window is brought to the front before the route is sent to it.
  EXPECT_EQ(with_main.desktop.log(), (Log{"show main", "unminimize main", "focus main", "emit notify_navigate"}));
  EXPECT_EQ(with_main.desktop.events(), std::vector<std::string>{R"(notify_navigate "/mail/inbox")"});

  Rig without_main;
  // Without a main window the three window requests are skipped and the event is still emitted.
  ASSERT_TRUE(without_main.center.activate("/x"));
  ASSERT_TRUE(without_main.center.dismiss("id \"7\""));
  ASSERT_TRUE(without_main.center.clear());
  // Routes and ids are sent as JSON strings, so the quotes inside the id are escaped; clear has
  // nothing to say and sends null.
  EXPECT_EQ(without_main.desktop.events(),
            (std::vector<std::string>{R"(notify_navigate "/x")", R"(notify_center_dismiss "id \"7\"")",
                                      "notify_center_clear null"}));
  // These three calls do not create the notification window.
  EXPECT_FALSE(without_main.desktop.window("notify_center"));

  Rig refusing;
  refusing.desktop.fail("emit");
  for (auto r : {refusing.center.activate("/x"), refusing.center.dismiss("a"), refusing.center.clear()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "emit failed");
  }
}

// The task commands through the dispatcher: the item is read on the worker,
// the window work is handed to the desktop's main thread.
class NotifyCommands : public ::testing::Test {
 protected:
  // Built from top to bottom and destroyed in reverse: the dispatcher goes before the runtime it
  // uses, and both go before the services and the desktop that running commands may reach.
  Rig rig_;
  app::DesktopServices services_{rig_.desktop, rig_.center};
  runtime::Runtime runtime_{2};
  dispatch::Dispatcher dispatcher_{runtime_};

  void SetUp() override {
    ASSERT_TRUE(commands::register_notify_center_commands(dispatcher_, [this] { return &services_; }));
  }
  std::string call(std::string_view name, json args = json::object()) {
    return reply_text_or_error(call_command(dispatcher_, name, std::move(args)));
  }
};

TEST_F(NotifyCommands, RefusedItemsMakeNoWindow) {
  // A missing "persistent" or "actions" is accepted, as the next test shows, but an explicit null
  // is not. "auto_dismiss_ms" must be a whole number and not negative.
  const std::pair<const char*, json> refused[] = {
      {"no_title", {{"id", "a"}, {"kind", "k"}}},
      {"persistent_null", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"persistent", nullptr}}},
      {"actions_null", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"actions", nullptr}}},
      {"fraction", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"auto_dismiss_ms", 1500.5}}},
      {"negative", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"auto_dismiss_ms", -1}}},
  };
  for (const auto& [name, value] : refused) {
    const std::string reply = call("notify_center_push", {{"item", value}});
    EXPECT_TRUE(reply.starts_with("ERR:invalid args `item` for command `notify_center_push`: ")) << name << reply;
  }
  // The item is refused before the centre is called, so not even a window creation was attempted.
  EXPECT_EQ(rig_.desktop.log(), Log{});
}

TEST_F(NotifyCommands, PushReadyOpenAndTheWindowCommands) {
  // The unknown field "x" is accepted and left out of the event below, where the fields not given
  // appear with their defaults.
  EXPECT_EQ(call("notify_center_push", {{"item", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"x", 1}}}}), "null");
  // The push was queued behind the new page's load; this call releases it as the one event checked
  // next.
  EXPECT_EQ(call("notify_center_ready"), "null");
  ASSERT_EQ(rig_.desktop.events().size(), 1u);
  EXPECT_EQ(rig_.desktop.events()[0],
            R"(notify_center_push {"id":"a","kind":"k","title":"t","body":null,"meta":null,"avatar_id":null,)"
            R"("persistent":false,"auto_dismiss_ms":null,"actions":[],"route":null,"join_url":null,)"
            R"("starts_at":null,"accent":null})");
  EXPECT_EQ(call("notify_center_user_close"), "null");
  EXPECT_EQ(call("notify_center_resize", {{"height", 1000}}), "null");
  // The command applies the same limit as a direct resize: 1000 becomes 600.
  EXPECT_EQ(rig_.desktop.window("notify_center")->height, 600);
  EXPECT_EQ(call("notify_center_hide"), "null");
  EXPECT_EQ(call("notify_center_open"), "null");
  EXPECT_TRUE(rig_.desktop.window("notify_center")->visible);
  // The user_close above started the pause; open has ended it.
  EXPECT_TRUE(rig_.center.presentation_allowed());
  EXPECT_EQ(call("notify_center_dismiss", {{"id", "a"}}), "null");
  EXPECT_EQ(call("notify_center_clear"), "null");
  EXPECT_EQ(call("notify_center_activate", {{"route", "/r"}}), "null");
  // The push, dismiss, clear and activate give one event each; closing, resizing, hiding and
  // opening give none.
  EXPECT_EQ(rig_.desktop.events().size(), 4u);
}

TEST(NotifyCommandsWithoutDesktop, WindowCommandsReplyNullEventsFail) {
  runtime::Runtime runtime{2};
  dispatch::Dispatcher dispatcher{runtime};
  // The getter returns no services. Commands that only handle the window then reply null, as there
  // is nothing to do, while those that must deliver an event report an error so the caller knows
  // it was not sent.
  ASSERT_TRUE(commands::register_notify_center_commands(dispatcher, [] { return nullptr; }));
  auto text = [&](std::string_view name, json args = json::object()) {
    return reply_text_or_error(call_command(dispatcher, name, std::move(args)));
  };
  EXPECT_EQ(text("notify_center_hide"), "null");
  EXPECT_EQ(text("notify_center_user_close"), "null");
  EXPECT_EQ(text("notify_center_resize", {{"height", 100}}), "null");
  EXPECT_EQ(text("notify_center_ready"), "null");
  EXPECT_EQ(text("notify_center_clear"), "ERR:no desktop in this process");
  EXPECT_EQ(text("notify_center_push", {{"item", {{"id", "a"}, {"kind", "k"}, {"title", "t"}}}}),
            "ERR:no desktop in this process");
}

}  // namespace
}  // namespace velto::test
