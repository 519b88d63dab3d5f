#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "app/app_log.hpp"
#include "support/temp_home.hpp"

namespace {

// Without a display the program cannot build its windows: a fatal stop with
// exit code 101, after the run's first log line.
TEST(Program, WithoutDisplayStopsWithExitCode101) {
  velto::test::TempHome home;
  const std::string cmd =
      "env -u DISPLAY -u WAYLAND_DISPLAY " + home.env_prefix() + " " + VELTO_PROGRAM + " 2>" +
      (home.root() / "stderr.txt").string();
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::ifstream err(home.root() / "stderr.txt");
  std::stringstream ss;
  ss << err.rdbuf();
  EXPECT_EQ(ss.str().rfind("error while building velto-all: ", 0), 0u) << ss.str();
  std::ifstream log(home.cache() / "velto-offline" / "tmp" / std::string(velto::app::kAppLogFileName));
  std::string first;
  std::getline(log, first);
  EXPECT_TRUE(first.ends_with("] [SYSTEM] velto-all Desktop starting")) << first;
}

}  // namespace
