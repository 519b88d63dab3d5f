// A test server for a benchmark, run by its script in tests/servers
// ("<script> start|stop <state> <scripts>"): started on request, stopped by
// the destructor however the benchmark ends (a failure returns or throws
// instead of ending the process, so this always runs). Its facts are the
// KEY=VALUE lines the script writes beside the state folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velto::bench {

// Runs argv with its output discarded (a daemon it starts must not hold a pipe
// of ours open); true when it exits with 0 within `limit`. One still running
// then is killed.
inline bool run_program(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);  // reaps the process just killed
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval, bounded by the deadline
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::map<std::string, std::string> read_facts(const std::filesystem::path& file) {
  std::map<std::string, std::string> facts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

class ServerScript {
 public:
  // `scripts`: the folder of the scripts; `script`: e.g. "dovecot.sh";
  // `state`: the server's own folder, named as the script names its facts
  // (<root>/dovecot for <root>/dovecot.env, <root>/smtp_sink, <root>/radicale).
  ServerScript(std::string scripts, std::string script, std::filesystem::path state)
      : scripts_(std::move(scripts)), script_(std::move(script)), state_(std::move(state)) {}
  ~ServerScript() { stop(); }
  ServerScript(const ServerScript&) = delete;
  ServerScript& operator=(const ServerScript&) = delete;

  // True when the script reported the server running.
  bool start(std::chrono::seconds limit = std::chrono::minutes(2)) {
    std::filesystem::create_directories(state_.parent_path());
    started_ = true;  // a half-started server is stopped too
    return run_program({"/bin/bash", scripts_ + "/" + script_, "start", state_.string(), scripts_}, limit);
  }

  void stop(std::chrono::seconds limit = std::chrono::minutes(1)) {
    if (!started_) return;
    started_ = false;
    (void)run_program({"/bin/bash", scripts_ + "/" + script_, "stop", state_.string(), scripts_}, limit);
  }

  std::map<std::string, std::string> facts() const {
    return read_facts(state_.parent_path() / (state_.filename().string() + ".env"));
  }

 private:
  std::string scripts_;
  std::string script_;
  std::filesystem::path state_;
  bool started_ = false;
};

}  // namespace velto::bench
