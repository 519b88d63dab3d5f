// Requests as a page in either window would send them, through velto-invoke:
// the permission decision, the plug-ins' replies, start at login in the
// throwaway home, event lines, and hand-overs to fake desktop handlers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "support/desktop_fixture.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using velto::test::InvokeDriver;
using velto::test::TempHome;

// Sends single requests to a velto-invoke process and compares each reply as one line of text. The
// fake desktop is written into the throwaway home first, then the driver is given that desktop's
// config folder, so autostart entries and default handlers are looked up there. call() adds
// window, page and id to a request and folds the reply into "ok ..." or "err ...". Effects beyond
// the reply are checked apart from it: files on disk, launches read from the handlers' FIFO, and
// event lines read once the program has ended.
class PluginsInvokeTest : public ::testing::Test {
 protected:
  // config_home() already reads handlers_ while driver_ is being initialised; this works only
  // because handlers_ is declared, and so built, before driver_.
  PluginsInvokeTest()
      : handlers_(home_),
        driver_(VELTO_INVOKE_PROGRAM, home_,
                {"XDG_CONFIG_HOME=" + config_home().string(),
                 // No session bus: the file manager cannot be asked.
                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_.root() / "no-bus").string()}) {}

  std::filesystem::path config_home() const { return handlers_.config_home(); }

  // One request from `window` showing `page` (both optional); its reply as
  // "ok <text>" or "err <text>".
  std::string call(const std::string& cmd, const json& args = json::object(), std::optional<std::string> window = {},
                   std::optional<std::string> page = {}) {
    // Window and page are left out of the request when not given, so a test can send an absent
    // label as well as a wrong one.
    json line = {{"id", next_id_}, {"cmd", cmd}, {"args", args}};
    if (window) line["window"] = *window;
    if (page) line["page"] = *page;
    driver_.send_line(line.dump());
    // The post-increment waits for the id just sent: the first call sends 1000, waits for 1000 and
    // leaves 1001. The id is used up even when no reply comes.
    auto reply = driver_.reply_for(next_id_++);
    if (!reply) return "(no reply)";
    return reply->ok ? "ok " + reply->ok_text : "err " + reply->err;
  }

  // Members are destroyed in reverse order, so the driver goes before the FIFO and the home it was
  // given.
  TempHome home_;
  velto::test::HandlersDesktop handlers_;
  InvokeDriver driver_;
  std::int64_t next_id_ = 1000;  // apart from the driver's own ids
};

// Replies are JSON text, so a string result keeps its quotes after "ok ".
TEST_F(PluginsInvokeTest, AppIdentity) {
  ASSERT_TRUE(driver_.started());
  EXPECT_EQ(call("plugin:app|version"), R"(ok "4.0.172")");
  EXPECT_EQ(call("plugin:app|name", json::object(), "notify_center"), R"(ok "velto-offline")");
  EXPECT_EQ(call("plugin:app|identifier"), R"(ok "com.morvask-software.velto-offline")");
}

// Each step relies on the state the one before it left: the entry made without a window label is
// seen, and then removed, from notify_center.
TEST_F(PluginsInvokeTest, AutostartRoundTripFromBothWindows) {
  const auto entry = config_home() / "autostart" / "velto-offline.desktop";
  EXPECT_EQ(call("plugin:autostart|is_enabled"), "ok false");
  EXPECT_EQ(call("plugin:autostart|enable"), "ok null");
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled", json::object(), "notify_center"), "ok true");
  EXPECT_EQ(call("plugin:autostart|disable", json::object(), "notify_center"), "ok null");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled", json::object(), "main"), "ok false");
  // Labels are compared with their letter case: "main" was answered just above, "Main" is refused.
  // The entry was already gone, so the check below shows that the refusal created nothing.
  EXPECT_EQ(call("plugin:autostart|enable", json::object(), "Main"),
            "err Command plugin:autostart|enable not allowed by ACL");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(PluginsInvokeTest, RefusedAndUnsupported) {
  // The last pair shows that the window decides too: the same version request is answered when it
  // names no window.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"plugin:window|show", "main"},        {"plugin:window|close", "notify_center"},
      {"plugin:window|set_title", "main"},   {"plugin:opener|open_path", "main"},
      {"plugin:autostart|toggle", "main"},   {"plugin:webview|create_webview_window", "main"},
      {"plugin:app|version", "settings"},
  };
  for (const auto& [cmd, window] : refused)
    EXPECT_EQ(call(cmd, json::object(), window), "err Command " + cmd + " not allowed by ACL") << cmd;
  // A page that is not ours may call nothing, not even an application command.
  EXPECT_EQ(call("console_log_path", json::object(), "main", "https://example.org/"),
            "err Command console_log_path not allowed by ACL");
  EXPECT_EQ(call("plugin:app|version", json::object(), "main", "attachment://localhost/x"),
            "err Command plugin:app|version not allowed by ACL");
  // Our own page in any window reaches the commands.
  EXPECT_TRUE(call("console_log_path", json::object(), "any_label").starts_with("ok \""));
  // Without a window or page the request gets past the permission decision, so an unknown name is
  // reported as "not found" and not as an ACL refusal.
  EXPECT_EQ(call("no_such_command"), "err Command no_such_command not found");

  for (std::string cmd : {"plugin:app|toolkit_version", "plugin:webview|webview_size", "plugin:window|is_visible",
                          "plugin:tray|set_tooltip", "plugin:menu|new", "plugin:image|size", "plugin:path|join"})
    EXPECT_EQ(call(cmd), "err Command " + cmd + " not supported") << cmd;
  // The requesting window and page are texts.
  driver_.send_line(R"({"id":1,"cmd":"plugin:app|version","window":5})");
  // Id 1 cannot meet those of call(), which start at 1000.
  auto bad = driver_.reply_for(1);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->err, R"(velto-invoke: "window" must be a string)");
  // The headless driver's windows live in memory: the main window hides, a
  // window that was never made cannot.
  EXPECT_EQ(call("plugin:window|hide"), "ok null");
  // The error names the window, not the ACL: notify_center may ask to hide, but there is nothing
  // to hide.
  EXPECT_EQ(call("plugin:window|hide", json::object(), "notify_center"), "err window `notify_center` not found");
}

TEST_F(PluginsInvokeTest, EmittedEventsArePrinted) {
  EXPECT_TRUE(call("plugin:event|listen", {{"event", "ping"}}).starts_with("ok "));
  EXPECT_EQ(call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}, {"s", "two"}}}}), "ok null");
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "notify_center"}, {"event", "pong"}}, "main"), "ok null");
  // The events are read only after the program has exited, so none can still be on its way.
  driver_.close_input();
  ASSERT_EQ(driver_.wait_exit(), 0);
  std::vector<json> ours;
  // An event line without an "event" key counts as ours, so it would break the count below.
  for (const json& e : driver_.events())
    if (e.value("event", "") != "imap_event") ours.push_back(e);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0], (json{{"event", "ping"}, {"payload", {{"n", 1}, {"s", "two"}}}}));
  // A payload that was not given arrives as null, and only the targeted event carries a "window"
  // key.
  EXPECT_EQ(ours[1], (json{{"event", "pong"}, {"payload", nullptr}, {"window", "notify_center"}}));
}

// The address holds spaces, quotes, a semicolon and "$(f)", which a shell would split or expand.
// The "1" in the expected line is the handler's argument count, so a split address would show.
TEST_F(PluginsInvokeTest, OpenUrlReachesTheDefaultHandlerAsOneArgument) {
  const std::string url = R"(https://example.org/a b?c="d"&e;$(f)#g)";
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), "ok null");
  EXPECT_EQ(handlers_.next(std::chrono::seconds(30)), "browser 1 " + url);
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:a@example.org"}}, "notify_center"), "ok null");
  EXPECT_EQ(handlers_.next(std::chrono::seconds(30)), "browser 1 mailto:a@example.org");
  // Refused before anything is handed over.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            "err Not allowed to open url file:///etc/passwd");
  // The same scheme was accepted above; naming a program in "with" is what gets this one refused.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.org/"}, {"with", "sh"}}),
            "err Not allowed to open url https://example.org/ with sh");
  driver_.close_input();
  ASSERT_EQ(driver_.wait_exit(), 0);
  // Each next() takes one record, so an empty FIFO also shows that the two accepted addresses were
  // launched once each. The short wait leaves time for a handler started just before the exit.
  EXPECT_EQ(handlers_.next(std::chrono::milliseconds(200)), std::nullopt);
}

// With no session bus to ask, the request falls back to the default handler for inode/directory,
// which receives the parent folder.
TEST_F(PluginsInvokeTest, RevealWithoutAFileManagerOpensTheFolderNeverTheItem) {
  const auto folder = home_.root() / "docs";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "run me.sh") << "#!/bin/sh\n";
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"paths", {(folder / "run me.sh").string()}}}), "ok null");
  // A local folder reaches the handler as its path.
  EXPECT_EQ(handlers_.next(std::chrono::seconds(30)), "folder 1 " + folder.string());
  // The folder exists and only the item is missing, so the item itself must be checked for the
  // request to fail.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"paths", {(folder / "gone.txt").string()}}}),
            "err reveal_item_in_dir: " + (folder / "gone.txt").string() + ": No such file or directory (os error 2)");
}

}  // namespace
