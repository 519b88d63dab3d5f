// Runs a build of the windowed program for a GUI test: under xvfb-run, on a
// private session bus of its own (dbus-run-session) unless told to use the
// test's own, with HOME and the XDG folders in a throwaway home, in a process
// group of its own so that the X server, the bus and the web processes go
// with it. Also reads the page's "RESULT <case> <outcome>" lines from the
// application log.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velto::test {

// How the program is started.
struct GuiOptions {
  // "NAME=value", set last, so they may replace any of the variables set for
  // the program (the session bus excepted).
  std::vector<std::string> env;
  // Run on the session bus of the test process itself rather than on a
  // private one (the test then plays the desktop's services on it).
  bool inherit_bus = false;
  // Configuration file of the private bus; empty for the standard session bus.
  std::filesystem::path bus_config;
  // Arguments of the X server, passed on by xvfb-run (its -s option).
  std::string xvfb_server_args;
};

class GuiProgram {
 public:
  // XDG_CONFIG_HOME is `home`/.config. `extra_env` ("NAME=value") is set
  // last, so it may replace any of these (the session bus excepted).
  GuiProgram(const TempHome& home, const std::string& program, const std::vector<std::string>& extra_env = {})
      : GuiProgram(home, program, GuiOptions{.env = extra_env}) {}

  GuiProgram(const TempHome& home, const std::string& program, const GuiOptions& options) {
    std::filesystem::create_directories(home.home());
    const std::string config_arg = "--config-file=" + options.bus_config.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv("HOME", home.home().c_str(), 1);
      ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);
      ::setenv("XDG_CACHE_HOME", home.cache().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      if (!options.inherit_bus) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      for (const std::string& kv : options.env) {
        const auto eq = kv.find('=');
        if (eq != std::string::npos) ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
      }
      // -a picks a free display from -n upwards; starting each test at its own
      // number keeps parallel GUI tests from racing for the same one.
      const std::string first_display = std::to_string(100 + ::getpid() % 800);
      std::vector<const char*> argv;
      if (!options.inherit_bus) {
        argv.push_back("dbus-run-session");
        if (!options.bus_config.empty()) argv.push_back(config_arg.c_str());
        argv.push_back("--");
      }
      for (const char* a : {"xvfb-run", "-a", "-n"}) argv.push_back(a);
      argv.push_back(first_display.c_str());
      if (!options.xvfb_server_args.empty()) {
        argv.push_back("-s");
        argv.push_back(options.xvfb_server_args.c_str());
      }
      argv.push_back(program.c_str());
      argv.push_back(nullptr);
      ::execvp(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~GuiProgram() { stop(); }
  GuiProgram(const GuiProgram&) = delete;
  GuiProgram& operator=(const GuiProgram&) = delete;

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
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval, bounded by the deadline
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

  // Asks the whole group to end; a program still there after the grace
  // period is killed, so that a hung one cannot hold the test.
  void stop(std::chrono::seconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    if (wait_exit(grace) == -1 && pid_ > 0) {
      ::kill(-group, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Polls the log until it holds `marker`, the program ends or the deadline passes.
inline bool wait_for_log_line(const std::filesystem::path& log, const std::string& marker, GuiProgram& program,
                              std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_text_file(log).find(marker) != std::string::npos) return true;
    if (!program.running()) return read_text_file(log).find(marker) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling interval, bounded by the deadline
  }
  return false;
}

// The page's "RESULT <case> <outcome>" lines (logged under "guitest"), by case.
inline std::map<std::string, std::string> page_results(const std::string& log) {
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

}  // namespace velto::test
