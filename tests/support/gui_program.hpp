// Runs a build of the windowed program for a GUI test: under xvfb-run, on a
// private session bus of its own (dbus-run-session), with HOME and the XDG
// folders in a throwaway home, in a process group of its own so that the X
// server, the bus and the web processes go with it. Also reads the page's
// "RESULT <case> <outcome>" lines from the application log.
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

#include "support/temp_home.hpp"

namespace velto::test {

inline std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GuiProgram {
 public:
  // XDG_CONFIG_HOME is `home`/.config.
  GuiProgram(const TempHome& home, const std::string& program) {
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
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      // -a picks a free display from -n upwards; starting each test at its own
      // number keeps parallel GUI tests from racing for the same one.
      const std::string first_display = std::to_string(100 + ::getpid() % 800);
      const char* argv[] = {"dbus-run-session", "--", "xvfb-run", "-a", "-n", first_display.c_str(),
                            program.c_str(),    nullptr};
      ::execvp("dbus-run-session", const_cast<char* const*>(argv));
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
