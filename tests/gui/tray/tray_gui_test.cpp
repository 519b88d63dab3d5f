// The tray icon and the notification window of the real program, built
// around the test page of tests/fixtures/gui_tray_frontend, under a throwaway
// X server on this test's private session bus. A fake status notifier
// watcher and host play the desktop's panel; the test build's hook lets the
// test run commands and read window state over the same bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "config/app_config.hpp"
#include "support/fake_status_notifier.hpp"
#include "support/files.hpp"
#include "support/gui_program.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The program under xvfb-run on a 1920 x 1080 screen, on this test's own
// session bus, where the fake watcher and host play the desktop's panel.
std::unique_ptr<GuiProgram> start_program(const TempHome& home) {
  return std::make_unique<GuiProgram>(home, VELTO_TRAYTEST_PROGRAM,
                                      GuiOptions{.inherit_bus = true, .xvfb_server_args = "-screen 0 1920x1080x24"});
}

// Polls `test` until it holds or the deadline passes.
template <class Test>
bool eventually(Test test, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (test()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);  // polling interval, bounded by the deadline
  }
}

// The program's test hook on the session bus.
class Control {
 public:
  Control() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
  ~Control() {
    if (bus_) g_object_unref(bus_);
  }

  // {"ok":<reply>} or {"err":"text"}.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    return json::parse(call("Invoke", g_variant_new("(ss)", cmd.c_str(), args.dump().c_str())), nullptr, false);
  }
  json window(const std::string& label) {
    return json::parse(call("WindowState", g_variant_new("(s)", label.c_str())), nullptr, false);
  }
  void emit(const std::string& event, const std::string& payload) {
    call("Emit", g_variant_new("(ss)", event.c_str(), payload.c_str()));
  }

 private:
  std::string call(const char* method, GVariant* params) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.veltotest.TrayTest", "/org/veltotest/TrayTest",
                                                  "org.veltotest.TrayTest", method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, nullptr);
    if (!reply) return "null";
    std::string text;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
      const gchar* s = nullptr;
      g_variant_get(reply, "(&s)", &s);
      text = s;
    }
    g_variant_unref(reply);
    return text.empty() ? "null" : text;
  }
  GDBusConnection* bus_ = nullptr;
};

class TrayGui : public ::testing::Test {
 protected:
  TempHome home_;
  std::filesystem::path log_ = home_.cache() / "velto-offline" / "tmp" / std::string(app::kAppLogFileName);

  // The page lines ("MAIN LOADED 1", ...) of the log, in order.
  std::vector<std::string> page_lines() {
    std::vector<std::string> out;
    std::istringstream lines(read_text_file(log_));
    std::string line;
    const std::string marker = "] [traytest] ";
    while (std::getline(lines, line)) {
      const auto at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }
  bool has_page_line(const std::string& wanted) {
    const auto lines = page_lines();
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }
  // Waits for the line; gives up early when the program has ended.
  bool wait_for_page_line(const std::string& wanted, GuiProgram& program, std::chrono::seconds limit = 60s) {
    eventually([&] { return has_page_line(wanted) || !program.running(); }, limit);
    return has_page_line(wanted);
  }
  static std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& wanted,
                                 std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i] == wanted) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  // Starts the program and waits until its setup has run and its hook is on the bus.
  void start(std::unique_ptr<GuiProgram>& program) {
    program = start_program(home_);
    ASSERT_TRUE(wait_for_bus_name("org.veltotest.TrayTest", true, 90s)) << read_text_file(log_);
  }
  static std::int32_t menu_id(const std::vector<MenuEntry>& menu, const std::string& label) {
    for (const MenuEntry& e : menu)
      if (e.label == label) return e.id;
    return -1;
  }
};

// The icon as a host receives it: ARGB, network byte order.
std::vector<std::uint8_t> expected_icon() {
  const config::WindowIcon icon = config::default_window_icon();
  std::vector<std::uint8_t> argb;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    argb.push_back(icon.rgba[i + 3]);
    argb.push_back(icon.rgba[i]);
    argb.push_back(icon.rgba[i + 1]);
    argb.push_back(icon.rgba[i + 2]);
  }
  return argb;
}

TEST_F(TrayGui, TrayIconRegistersLateAndDrivesTheMainWindow) {
  std::unique_ptr<GuiProgram> program;
  start(program);
  // No watcher yet: the item is on the bus all the same, waiting for one.
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return !(names = bus_names_with_prefix("org.kde.StatusNotifierItem-")).empty(); }, 30s));
  ASSERT_EQ(names.size(), 1u);
  std::string error;
  auto watcher = FakeStatusNotifierWatcher::start(&error);
  ASSERT_TRUE(watcher) << error;
  ASSERT_TRUE(watcher->wait_for_items(1, 30s));
  EXPECT_EQ(watcher->items(), names);

  StatusNotifierHost host(names[0]);
  EXPECT_EQ(host.tooltip_title(), "velto-all");
  EXPECT_EQ(host.tooltip_body(), "");
  EXPECT_EQ(host.bool_property("ItemIsMenu"), false);
  EXPECT_EQ(host.text_property("Title"), "velto-all");
  EXPECT_EQ(host.text_property("Status"), "Active");
  const auto icon = host.icon();
  ASSERT_EQ(icon.size(), 1u);
  EXPECT_EQ(icon[0].width, 32);
  EXPECT_EQ(icon[0].height, 32);
  EXPECT_EQ(icon[0].argb, expected_icon());

  Control control;
  EXPECT_EQ(control.invoke("tray_set_unread_count", {{"count", 7}}), json::parse(R"({"ok":null})"));
  EXPECT_EQ(host.tooltip_title(), "velto-all \xE2\x80\x94 7 unread");
  EXPECT_TRUE(eventually([&] { return host.tooltip_signals() >= 1; }, 10s));

  const auto menu = host.menu();
  ASSERT_EQ(menu.size(), 5u);
  const char* labels[] = {"Open velto-all", "Compose new mail", "Settings", "", "Quit"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(menu[i].label, labels[i]) << i;
    EXPECT_EQ(menu[i].type, i == 3 ? "separator" : "standard") << i;
    EXPECT_TRUE(menu[i].enabled) << i;
    EXPECT_TRUE(menu[i].visible) << i;
  }

  ASSERT_TRUE(wait_for_page_line("MAIN LOADED 1", *program)) << read_text_file(log_);
  // The primary click brings the hidden main window back; the secondary one does not.
  EXPECT_EQ(control.invoke("window_hide"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(control.window("main")["visible"], false);
  ASSERT_TRUE(host.secondary_activate());
  EXPECT_EQ(control.window("main")["visible"], false);
  ASSERT_TRUE(host.activate());
  EXPECT_TRUE(eventually([&] { return control.window("main")["visible"] == true; }, 10s));

  // "Compose new mail" shows the hidden window, then the page gets the event.
  control.invoke("window_hide");
  ASSERT_TRUE(host.click(menu_id(menu, "Compose new mail")));
  EXPECT_TRUE(eventually([&] { return control.window("main")["visible"] == true; }, 10s));
  EXPECT_TRUE(wait_for_page_line("MAIN EVENT tray_compose null", *program)) << read_text_file(log_);

  // A watcher that restarts learns of the item again.
  watcher.reset();
  watcher = FakeStatusNotifierWatcher::start(&error);
  ASSERT_TRUE(watcher) << error;
  ASSERT_TRUE(watcher->wait_for_items(1, 30s));
  EXPECT_EQ(watcher->items(), names);

  // "Quit" ends the program with exit code 0 and the item leaves the bus.
  ASSERT_TRUE(host.click(menu_id(menu, "Quit")));
  EXPECT_EQ(program->wait_exit(60s), 0);
  EXPECT_TRUE(wait_for_bus_name(names[0], false, 10s));
}

TEST_F(TrayGui, NotificationWindowQueuesUntilItsPageIsReady) {
  std::string error;
  auto watcher = FakeStatusNotifierWatcher::start(&error);
  ASSERT_TRUE(watcher) << error;
  std::unique_ptr<GuiProgram> program;
  start(program);
  ASSERT_TRUE(watcher->wait_for_items(1, 30s));  // registered at start-up
  ASSERT_TRUE(wait_for_page_line("MAIN LOADED 1", *program)) << read_text_file(log_);
  Control control;

  // A push creates the window hidden, with its size and attributes.
  EXPECT_EQ(control.invoke("notify_center_push", {{"item", {{"id", "first"}, {"kind", "mail"}, {"title", "Hello"}}}}),
            json::parse(R"({"ok":null})"));
  json state = control.window("notify_center");
  EXPECT_EQ(state["exists"], true);
  EXPECT_EQ(state["visible"], false);
  EXPECT_EQ(state["title"], "velto-all notifications");
  EXPECT_EQ(state["size"], json::parse("[380,90]"));
  EXPECT_EQ(state["decorated"], false);
  EXPECT_EQ(state["resizable"], false);
  EXPECT_EQ(state["always_on_top"], true);
  EXPECT_EQ(state["skip_taskbar"], true);
  EXPECT_EQ(state["focus_on_map"], false);
  EXPECT_EQ(state["transparent"], true);

  // Its page knows where it runs; once it reports ready it has the item and
  // the window stands in the bottom-right corner.
  ASSERT_TRUE(wait_for_page_line("NOTIFY LOADED 1 #/notify-center", *program)) << read_text_file(log_);
  control.emit("traytest_call_ready", "null");
  const std::string first =
      R"(NOTIFY ITEM {"id":"first","kind":"mail","title":"Hello","body":null,"meta":null,"avatar_id":null,)"
      R"("persistent":false,"auto_dismiss_ms":null,"actions":[],"route":null,"join_url":null,"starts_at":null,)"
      R"("accent":null})";
  ASSERT_TRUE(wait_for_page_line(first, *program)) << read_text_file(log_);
  EXPECT_TRUE(eventually(
      [&] {
        state = control.window("notify_center");
        return state["visible"] == true && state["position"] == json::parse("[1524,934]");
      },
      10s))
      << state.dump();

  // Resizing keeps the bottom-right anchor.
  EXPECT_EQ(control.invoke("notify_center_resize", {{"height", 200}}), json::parse(R"({"ok":null})"));
  EXPECT_TRUE(eventually(
      [&] {
        state = control.window("notify_center");
        return state["size"] == json::parse("[380,200]") && state["position"] == json::parse("[1524,824]");
      },
      10s))
      << state.dump();

  // After a reload the page is new: a push waits for its next ready call.
  control.emit("traytest_reload", "null");
  ASSERT_TRUE(wait_for_page_line("NOTIFY LOADED 2 #/notify-center", *program)) << read_text_file(log_);
  EXPECT_EQ(control.invoke("notify_center_push", {{"item", {{"id", "second"}, {"kind", "mail"}, {"title", "Again"}}}}),
            json::parse(R"({"ok":null})"));
  control.emit("traytest_call_ready", "null");
  const std::string second_prefix = R"(NOTIFY ITEM {"id":"second")";
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& l : page_lines())
          if (l.starts_with(second_prefix)) return true;
        return false;
      },
      60s))
      << read_text_file(log_);
  const auto lines = page_lines();
  const auto loaded_again = index_of(lines, "NOTIFY LOADED 2 #/notify-center");
  const auto ready_again = index_of(lines, "NOTIFY READY CALLED", static_cast<std::size_t>(loaded_again));
  std::ptrdiff_t second_at = -1;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(second_prefix)) second_at = static_cast<std::ptrdiff_t>(i);
  ASSERT_GE(ready_again, 0) << read_text_file(log_);
  EXPECT_GT(second_at, ready_again) << read_text_file(log_);

  // "Quit" from the menu ends the program with exit code 0.
  StatusNotifierHost host(watcher->items().front());
  ASSERT_TRUE(host.click(menu_id(host.menu(), "Quit")));
  EXPECT_EQ(program->wait_exit(60s), 0);
}

}  // namespace
}  // namespace velto::test
