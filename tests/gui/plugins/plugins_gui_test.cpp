// The built-in plug-ins in the real program: its test page (in
// tests/fixtures/gui_plugins_frontend) calls them from the main window and
// reports each outcome in the application log; the fake desktop handlers and
// the fake file manager report what reached them.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "support/desktop_fixture.hpp"
#include "support/gui_program.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

TEST(PluginsGui, EventsWindowOpenerAndFileManager) {
  velto::test::TempHome home;
  velto::test::HandlersDesktop handlers(home);
  // The private bus starts the fake file manager when it is first asked.
  std::filesystem::create_directories(home.data() / "dbus-1" / "services");
  std::ofstream(home.data() / "dbus-1" / "services" / "org.freedesktop.FileManager1.service")
      << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=" << VELTO_FAKE_FILE_MANAGER << " "
      << handlers.launch_fifo().string() << "\n";

  const auto log = home.cache() / "velto-offline" / "tmp" / std::string(velto::app::kAppLogFileName);
  velto::test::GuiProgram program(home, VELTO_PLUGINTEST_PROGRAM,
                                  {"XDG_CONFIG_HOME=" + handlers.config_home().string()});
  ASSERT_TRUE(velto::test::wait_for_log_line(log, "] [guitest] DONE", program, 90s)) << velto::test::read_text_file(log);

  const std::string text = velto::test::read_text_file(log);
  auto results = velto::test::page_results(text);
  EXPECT_EQ(results["version"], R"(resolved "4.0.172")");
  EXPECT_TRUE(results["listen"].starts_with("resolved ")) << results["listen"];
  EXPECT_EQ(results["emit"], R"(resolved null payload {"n":2})");
  EXPECT_EQ(results["emit_to"], R"(resolved null payload "just main")");
  EXPECT_EQ(results["not_allowed"], "rejected Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(results["not_supported"], "rejected Command plugin:window|is_visible not supported");
  EXPECT_EQ(results["open_https"], "resolved null");
  EXPECT_EQ(results["open_file"], "rejected Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(results["reveal"], "resolved null");
  EXPECT_EQ(results["hide"], "resolved null");
  EXPECT_EQ(results["hidden"], "yes");

  // What reached the desktop: the admitted address as one argument, and the
  // console log shown selected by the file manager (the item, not opened).
  const std::string console_log =
      (home.data() / "com.morvask-software.velto-offline" / "imap-cache" / "console.log").string();
  EXPECT_NE(text.find("] [guitest] ITEM " + console_log), std::string::npos) << text;
  std::set<std::string> reached;
  for (int i = 0; i < 2; ++i)
    if (auto line = handlers.next(30s)) reached.insert(*line);
  EXPECT_EQ(reached, (std::set<std::string>{"browser 1 https://example.org/gui?x=1&y=two words",
                                            "filemanager 1 file://" + console_log}));
  EXPECT_EQ(handlers.next(200ms), std::nullopt);

  // Hiding the main window did not end the program; quitting does, with 0.
  EXPECT_TRUE(program.running());
  const auto pid_at = text.find("] [guitest] PID ");
  ASSERT_NE(pid_at, std::string::npos);
  const pid_t pid = std::stoi(text.substr(pid_at + 16));
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_EQ(program.wait_exit(60s), 0);
}

}  // namespace
