// The tray's handlers and the main window's commands against a fake desktop,
// through the real dispatcher where the reply matters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_services.hpp"
#include "app/notify_center.hpp"
#include "app/tray.hpp"
#include "base/offline_switch.hpp"
#include "commands/desktop_commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "unit/desktop/fake_desktop.hpp"

namespace velto::test {
namespace {

using nlohmann::json;
using Log = std::vector<std::string>;

// Drives the tray handlers and main window commands against a fake desktop and compares its
// request log, its state or the reply text with exact expectations. Tests that use call() go
// through the dispatcher and see either a reply or a text starting with ERR:, while the others
// call the app functions directly, often on a desktop of their own. Windows, the tray icon and
// named failures have to be set up before the call, because a missing window or tray still gives a
// null reply. Timed releases of the on-top pin are run by hand with fire_timer().
class TrayCommands : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so desktop_ must stay ahead of
  // center_ and services_, and runtime_ ahead of dispatcher_, which are built from them.
  FakeDesktop desktop_;
  app::NotifyCenter center_{desktop_};
  app::DesktopServices services_{desktop_, center_};
  bool installed_ = true;
  runtime::Runtime runtime_{2};
  dispatch::Dispatcher dispatcher_{runtime_};

  void SetUp() override {
    // The lambda reads installed_ when it is called, so a test can take the services away after
    // registration. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(commands::register_tray_commands(dispatcher_, [this] { return installed_ ? &services_ : nullptr; }));
  }
  std::string call(std::string_view name, json args = json::object()) {
    return reply_text_or_error(call_command(dispatcher_, name, std::move(args)));
  }
};

// Zero drops the suffix altogether. The three escaped bytes are the UTF-8 form of a long dash, and
// the last row is the largest 32-bit unsigned value, which must not print as -1.
TEST(TrayTooltip, UnreadCountTexts) {
  EXPECT_EQ(app::unread_tooltip(0), "velto-all");
  EXPECT_EQ(app::unread_tooltip(1), "velto-all \xE2\x80\x94 1 unread");
  EXPECT_EQ(app::unread_tooltip(7), "velto-all \xE2\x80\x94 7 unread");
  EXPECT_EQ(app::unread_tooltip(4294967295u), "velto-all \xE2\x80\x94 4294967295 unread");
}

TEST_F(TrayCommands, TooltipsReachTheTrayIcon) {
  desktop_.add_tray("main-tray");
  struct Case {
    const char* command;
    json args;
    const char* tooltip;
  };
  const Case cases[] = {
      {"tray_set_unread_count", {{"count", 7}}, "velto-all \xE2\x80\x94 7 unread"},
      {"tray_set_unread_count", {{"count", 1}}, "velto-all \xE2\x80\x94 1 unread"},
      {"tray_set_unread_count", {{"count", 0}}, "velto-all"},
      {"tray_set_tooltip", {{"text", ""}}, ""},
      {"tray_set_tooltip", {{"text", "3 new"}}, "3 new"},
  };
  // All rows write to the same icon and neighbouring rows differ, so a command that replied null
  // without writing would leave the previous text and fail.
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), "null") << c.command << c.args;
    EXPECT_EQ(desktop_.tooltip("main-tray"), c.tooltip) << c.command << c.args;
  }
}

TEST_F(TrayCommands, AFailedTooltipRejectsWithTheShellsText) {
  desktop_.add_tray("main-tray");
  // One fail() call covers both commands below; the refusal is not used up by the first.
  desktop_.fail("tooltip");
  EXPECT_EQ(call("tray_set_tooltip", {{"text", "x"}}), "ERR:tooltip refused");
  EXPECT_EQ(call("tray_set_unread_count", {{"count", 2}}), "ERR:tooltip refused");
}

TEST_F(TrayCommands, WithoutTrayOrMainWindowEveryCommandRepliesNull) {
  const std::pair<const char*, json> requests[] = {
      {"tray_set_tooltip", {{"text", "x"}}},  {"tray_set_unread_count", {{"count", 3}}},
      {"window_hide", json::object()},        {"window_show_and_focus", json::object()},
      {"window_pop", {{"mode", "focus"}}},    {"window_pop", {{"mode", "attention"}}},
  };
  for (bool with_desktop : {true, false}) {
    installed_ = with_desktop;
    for (const auto& [name, args] : requests) EXPECT_EQ(call(name, args), "null") << name << " " << with_desktop;
  }
  // Checked once for all twelve calls: six requests, with and without the services.
  EXPECT_EQ(desktop_.log(), Log{});
}

TEST_F(TrayCommands, WindowHideRepliesNullTwiceAndRejectsAFailure) {
  desktop_.add_window("main", true, true);
  EXPECT_EQ(call("window_hide"), "null");
  // Hiding a window that is already hidden is a success, not an error.
  EXPECT_EQ(call("window_hide"), "null");
  EXPECT_FALSE(desktop_.window("main")->visible);
  desktop_.fail("hide");
  EXPECT_EQ(call("window_hide"), "ERR:hide failed");
}

TEST_F(TrayCommands, ShowAndFocusShowsRestoresFocusesInThisOrder) {
  desktop_.add_window("main", false, false);
  desktop_.fail("unminimize");  // failures are ignored; the next step still runs
  EXPECT_EQ(call("window_show_and_focus"), "null");
  // The refused step is still logged, since the fake records the request as well as failing it.
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(desktop_.log(), (Log{"show main", "unminimize main", "focus main"}));
}

// The window is left alone only when it is both visible and focused; one of the two is not enough,
// as the "other" row and the last "attention" row show. Modes match exactly, so "Focus" gets the
// plain show and unminimize, without focus, pin or timer.
TEST_F(TrayCommands, WindowPopRequestsByMode) {
  struct Case {
    const char* mode;
    bool visible;
    bool focused;
    Log requests;
  };
  const Case cases[] = {
      {"attention", false, false, {"show main", "unminimize main", "attention main"}},
      {"focus", false, false, {"show main", "unminimize main", "focus main", "on_top main true", "timer 600"}},
      {"", false, false, {"show main", "unminimize main"}},
      {"Focus", false, false, {"show main", "unminimize main"}},
      {"other", true, false, {"show main", "unminimize main"}},
      {"attention", false, true, {"show main", "unminimize main", "attention main"}},
      // Visible and focused: nothing at all, whatever the mode.
      {"focus", true, true, {}},
      {"attention", true, true, {}},
      {"", true, true, {}},
  };
  for (const Case& c : cases) {
    FakeDesktop desktop;
    desktop.add_window("main", c.visible, c.focused);
    app::pop_main_window(desktop, c.mode);
    EXPECT_EQ(desktop.log(), c.requests) << "mode '" << c.mode << "' visible " << c.visible << " focused " << c.focused;
  }
}

// The window really is visible and focused, which would normally mean no requests. A failed query
// reads as false, so the window is shown anyway, and mode "x" adds nothing further.
TEST_F(TrayCommands, FailedQueriesCountAsNotVisibleOrFocused) {
  for (const char* failing : {"visible", "focused"}) {
    FakeDesktop desktop;
    desktop.add_window("main", true, true);
    desktop.fail(failing);
    app::pop_main_window(desktop, "x");
    EXPECT_EQ(desktop.log(), (Log{"show main", "unminimize main"})) << failing;
  }
}

TEST_F(TrayCommands, TwoFocusPopsWithinThePinEachArmTheirOwnRelease) {
  desktop_.add_window("main", false, false);
  EXPECT_EQ(call("window_pop", {{"mode", "focus"}}), "null");
  (void)desktop_.hide_window("main");  // the window went away from the front meanwhile
  // The hide above matters: a pop of a visible and focused window requests nothing and would arm
  // no second timer.
  EXPECT_EQ(call("window_pop", {{"mode", "focus"}}), "null");
  ASSERT_EQ(desktop_.timer_count(), 2u);
  // Drops the requests of the two pops, so the checks below see only what the releases do.
  desktop_.take_log();
  // The first release ends the pin early; the second comes in its own turn.
  ASSERT_TRUE(desktop_.fire_timer());
  EXPECT_EQ(desktop_.take_log(), (Log{"on_top main false"}));
  ASSERT_TRUE(desktop_.fire_timer());
  EXPECT_EQ(desktop_.take_log(), (Log{"on_top main false"}));
  // Both timers are spent, and a release does not arm another.
  EXPECT_FALSE(desktop_.fire_timer());
}

// The timer still fires after the window is removed, so the release has to cope with finding no
// main window.
TEST(TrayPin, AReleaseAfterTheMainWindowIsGoneDoesNothing) {
  FakeDesktop desktop;
  desktop.add_window("main", false, false);
  app::pop_main_window(desktop, "focus");
  desktop.remove_window("main");
  desktop.take_log();
  ASSERT_TRUE(desktop.fire_timer());
  EXPECT_EQ(desktop.log(), Log{});
}

TEST_F(TrayCommands, SimulatedOfflineSwitchStoresAndReplies) {
  // Capturing starts before the first call because the exact text is compared later; it also shows
  // that the two get calls print nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("set_simulate_offline", {{"enabled", true}}), "true");
  EXPECT_EQ(call("get_simulate_offline"), "true");
  EXPECT_TRUE(simulated_offline());
  EXPECT_EQ(call("set_simulate_offline", {{"enabled", false}}), "false");
  EXPECT_EQ(call("get_simulate_offline"), "false");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[velto-offline TEST] set_simulate_offline(true)\n"
            "[velto-offline TEST] set_simulate_offline(false)\n");
  // The switch is read through a free function, not through the fixture, so it must be left off
  // for tests that follow in the same process.
  EXPECT_FALSE(simulated_offline());
}

TEST(TrayHandlers, IconEventsOnlyThePrimaryClickShowsTheMainWindow) {
  using platform::TrayIconEvent;
  for (TrayIconEvent ignored : {TrayIconEvent::secondary_activate, TrayIconEvent::scroll, TrayIconEvent::context_menu}) {
    FakeDesktop desktop;
    desktop.add_window("main", false, false);
    app::on_tray_icon_event(desktop, ignored);
    EXPECT_EQ(desktop.log(), Log{}) << static_cast<int>(ignored);
  }
  FakeDesktop desktop;
  desktop.add_window("main", false, false);
  app::on_tray_icon_event(desktop, TrayIconEvent::activate);
  EXPECT_EQ(desktop.log(), (Log{"show main", "unminimize main", "focus main"}));
}

// Ids match exactly: other letter case or a trailing space does nothing. Compose and settings
// bring the window forward first and then emit an event with a null payload.
TEST(TrayHandlers, MenuEntries) {
  struct Case {
    const char* id;
    Log requests;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"tray_open", {"show main", "unminimize main", "focus main"}, {}},
      {"tray_compose", {"show main", "unminimize main", "focus main", "emit tray_compose"}, {"tray_compose null"}},
      {"tray_settings", {"show main", "unminimize main", "focus main", "emit tray_settings"}, {"tray_settings null"}},
      {"tray_quit", {"exit 0"}, {}},
      {"TRAY_OPEN", {}, {}},
      {"tray_compose ", {}, {}},
  };
  for (const Case& c : cases) {
    FakeDesktop desktop;
    desktop.add_window("main", false, false);
    app::on_tray_menu_event(desktop, c.id);
    EXPECT_EQ(desktop.log(), c.requests) << c.id;
    EXPECT_EQ(desktop.events(), c.events) << c.id;
  }
}

// With no main window the show, unminimize and focus requests are absent from the log, but the
// event still goes out.
TEST(TrayHandlers, ComposeWithoutMainWindowStillEmits) {
  FakeDesktop desktop;
  app::on_tray_menu_event(desktop, "tray_compose");
  EXPECT_EQ(desktop.log(), Log{"emit tray_compose"});
  FakeDesktop refusing;
  refusing.fail("emit");  // a failed emit is ignored
  app::on_tray_menu_event(refusing, "tray_settings");
  EXPECT_EQ(refusing.events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velto::test
