// Drives the real program, built around the local-files test page, under a
// throwaway X server: the clipboard, the staging folder's life and the file
// dialogs. The page reports each case as a js_log line; the test reads the
// application log and the files the program wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "support/desktop_fixture.hpp"
#include "support/gui_program.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(FilesGui, ClipboardStagingAndDialogs) {
  TempHome home;
  DesktopFixture desktop(home);
  const fs::path tmp = home.cache() / "velto-offline" / "tmp";
  const fs::path staging = tmp / "velto" / "clipboard";
  const fs::path downloads = home.home() / "Downloads";
  fs::create_directories(staging);
  std::ofstream(staging / "premade") << "from an earlier run";
  fs::create_directories(downloads);
  std::ofstream(desktop.config_home() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";

  std::vector<std::string> env = desktop.env();
  env.push_back("GUITEST_PROGRAM=" + desktop.recorder().string());
  env.push_back("GSETTINGS_BACKEND=memory");  // the file chooser's settings stay in the process
  GuiProgram program(home, VELTO_FILES_GUITEST_PROGRAM, env);
  const fs::path log = tmp / std::string(app::kAppLogFileName);
  ASSERT_TRUE(wait_for_log_line(log, "] [guitest] DONE", program, 120s)) << read_text_file(log);
  const std::string text = read_text_file(log);
  auto results = page_results(text);

  EXPECT_EQ(results["premade_at_start"], "resolved false");
  EXPECT_EQ(results["clipboard"], "resolved null same,resolved null same,resolved null same");
  EXPECT_EQ(results["stage"], "resolved null");
  EXPECT_FALSE(fs::exists(staging / "premade"));
  EXPECT_EQ(read_text_file(staging / "after"), "hi");

  EXPECT_EQ(json::parse(results["save_dialog"], nullptr, false),
            json({{"action", "save"}, {"name", "Report 1.txt"}, {"folder", downloads.string()},
                  {"filters", json::array()}}));
  EXPECT_EQ(results["save_reply"], "resolved " + json((downloads / "Saved report.txt").string()).dump());
  EXPECT_EQ(read_text_file(downloads / "Saved report.txt"), "hi");
  EXPECT_EQ(results["save_cancel"], R"(resolved "")");

  EXPECT_EQ(json::parse(results["program_dialog"], nullptr, false), json({{"title", "Choose program"},
                                                                        {"action", "open"},
                                                                        {"filters", {"Executable", "All files"}},
                                                                        {"filter", "Executable"}}));
  EXPECT_EQ(results["program_reply"], "resolved " + json(desktop.recorder().string()).dump());
  const fs::path view_file = tmp / "velto" / "ViewFiles" / "picked.txt";
  EXPECT_EQ(results["open_with_picked"], "resolved " + json(view_file.string()).dump());
  // The picked program itself received the view file, started by its path.
  auto launch = desktop.next_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->handler, view_file.string());
  EXPECT_TRUE(launch->args.empty());

  // Quitting ends the loop with exit code 0, and the staging folder is gone.
  const auto pid_at = text.find("] [guitest] PID ");
  ASSERT_NE(pid_at, std::string::npos);
  const pid_t pid = std::stoi(text.substr(pid_at + 16));
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_EQ(program.wait_exit(60s), 0);
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace velto::test
