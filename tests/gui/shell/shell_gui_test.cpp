// Drives the real program, built around the test front-end of
// tests/fixtures/gui_frontend, under a throwaway X server. The page reports
// each case as a js_log line; the test reads the application log.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program under xvfb-run, in a process group of its own so that the X
// server and the web processes go with it.
class Program {
 public:
  explicit Program(const velto::test::TempHome& home) {
    std::filesystem::create_directories(home.home());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv("HOME", home.home().c_str(), 1);
      ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);
      ::setenv("XDG_CACHE_HOME", home.cache().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      // -a picks a free display from -n upwards; starting each test at its own
      // number keeps parallel GUI tests from racing for the same one.
      const std::string first_display = std::to_string(100 + ::getpid() % 800);
      const char* argv[] = {"xvfb-run", "-a", "-n", first_display.c_str(), VELTO_GUITEST_PROGRAM, nullptr};
      ::execvp("xvfb-run", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Program() { stop(); }

  // Waits for the program to end by itself; its exit status, or -1 when it
  // is still running at the deadline.
  int wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);  // polling interval, bounded by the deadline
    }
    return -1;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return false;
    }
    return r == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls the log until it holds `marker` or the deadline passes.
bool wait_for_line(const std::filesystem::path& log, const std::string& marker, Program& program,
                   std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(log).find(marker) != std::string::npos) return true;
    if (!program.running()) return read_file(log).find(marker) != std::string::npos;
    std::this_thread::sleep_for(100ms);  // polling interval, bounded by the deadline
  }
  return false;
}

// "RESULT <case> <outcome>" lines of the page, by case.
std::map<std::string, std::string> page_results(const std::string& log) {
  std::map<std::string, std::string> out;
  std::istringstream lines(log);
  std::string line;
  const std::string marker = "] [guitest] RESULT ";
  while (std::getline(lines, line)) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + marker.size());
    const auto space = rest.find(' ');
    out[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
  }
  return out;
}

std::string dispatcher_text_for_bad_level() {
  auto args = velto::dispatch::read_args("js_log", nlohmann::json{{"level", 5}, {"msg", "x"}});
  return args ? std::string("(accepted)") : args.error().message;
}

TEST(ShellGui, PageBridgeEventsAndClosingTheMainWindow) {
  velto::test::TempHome home;
  const auto log = home.cache() / "velto-offline" / "tmp" / std::string(velto::app::kAppLogFileName);
  Program program(home);
  ASSERT_TRUE(wait_for_line(log, "] [guitest] DONE", program, 90s)) << read_file(log);

  const std::string text = read_file(log);
  // The run's log begins with start-up, then the main window.
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(first.ends_with("] [SYSTEM] velto-all Desktop starting")) << first;
  EXPECT_TRUE(second.ends_with("] [SYSTEM] Window created")) << second;

  auto results = page_results(text);
  const std::string console_path = (home.data() / "com.morvask-software.velto-offline" / "imap-cache" / "console.log").string();
  EXPECT_EQ(results["real_command"], "resolved " + nlohmann::json(console_path).dump());
  EXPECT_EQ(results["bad_argument"], "rejected " + dispatcher_text_for_bad_level());
  EXPECT_EQ(results["unknown_command"], "rejected Command no_such_command not found");
  EXPECT_EQ(results["asset_fetch"], "200 spaced asset");
  EXPECT_EQ(results["asset_missing"], "failed");
  EXPECT_EQ(results["no_key"], "refused request refused: missing or wrong invocation key");
  EXPECT_EQ(results["wrong_key"], "refused request refused: missing or wrong invocation key");
  EXPECT_EQ(results["event"], "payload " + nlohmann::json(R"({"type":"ping","n":1})").dump());
  // A sandboxed frame either has no message port or is refused for want of the key.
  const std::string frame = results["frame"];
  EXPECT_TRUE(frame == "no-port" || frame == "refused: request refused: missing or wrong invocation key") << frame;
  EXPECT_EQ(results["scheme"], "scheme ok");
  EXPECT_EQ(results["autostart"],
            "resolved false,resolved null,resolved true,resolved null,resolved false,"
            "rejected Command plugin:autostart|toggle not allowed by ACL");
  EXPECT_EQ(results["main_window"], R"({"exists":true,"size":[1400,900],"title":"velto","visible":true})");
  EXPECT_EQ(results["close"], R"(hidden {"exists":true,"size":[1400,900],"title":"velto","visible":false})");
  // Nothing that was refused reached a command.
  EXPECT_EQ(text.find("LEAK"), std::string::npos) << text;
  // Closing the main window did not end the program.
  EXPECT_TRUE(program.running());

  // Quitting ends the loop with exit code 0 (xvfb-run passes the program's on).
  const auto pid_at = text.find("] [guitest] PID ");
  ASSERT_NE(pid_at, std::string::npos);
  const pid_t pid = std::stoi(text.substr(pid_at + 16));
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_EQ(program.wait_exit(60s), 0);
}

}  // namespace
