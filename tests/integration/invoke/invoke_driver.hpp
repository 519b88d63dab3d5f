// Runs velto-invoke as a child process under a throwaway home and exchanges
// JSON lines with it, for integration tests that drive the real program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

extern char** environ;

namespace velto::test {

class InvokeDriver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultLimit{30'000};

  // One reply line, split into its parts. `ok_text` is the reply's JSON text
  // exactly as written (byte for byte).
  struct Reply {
    bool ok = false;
    std::string ok_text;  // when ok
    std::string err;      // when not ok
    std::string raw;      // the whole line
  };

  // Starts `program` (velto-invoke) with HOME and the XDG folders pointing into
  // `home`, plus `extra_env` entries ("NAME=value"). With `stderr_file` the
  // child's standard error goes to that file.
  InvokeDriver(const std::filesystem::path& program, const TempHome& home, std::vector<std::string> extra_env = {},
               const std::filesystem::path& stderr_file = {}) {
    std::filesystem::create_directories(home.home());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    env["HOME"] = home.home().string();
    env["XDG_DATA_HOME"] = home.data().string();
    env["XDG_CACHE_HOME"] = home.cache().string();
    for (const std::string& kv : extra_env) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      return;
    }
    pid_ = pid;
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    // A child that dies early must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
  }

  ~InvokeDriver() {
    close_input();
    if (pid_ > 0 && !exit_status_) {
      if (!wait_exit(std::chrono::milliseconds(10'000))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    if (from_child_ >= 0) ::close(from_child_);
  }

  InvokeDriver(const InvokeDriver&) = delete;
  InvokeDriver& operator=(const InvokeDriver&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes one line (a line feed is added).
  bool send_line(std::string_view line) {
    if (to_child_ < 0) return false;
    std::string data(line);
    data += '\n';
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(to_child_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends a request with a fresh numeric id and gives that id.
  std::int64_t send(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const std::int64_t id = next_id_++;
    nlohmann::json request = {{"id", id}, {"cmd", std::string(cmd)}, {"args", args}};
    send_line(request.dump());
    return id;
  }

  // The next output line within `limit`; nothing at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kDefaultLimit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (from_child_ < 0 || eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The reply to request `id`, reading (and keeping) other lines on the way.
  std::optional<Reply> reply_for(std::int64_t id, std::chrono::milliseconds limit = kDefaultLimit) {
    const std::string key = std::to_string(id);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto it = replies_.find(key); it != replies_.end()) {
        Reply r = std::move(it->second);
        replies_.erase(it);
        return r;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      take(*line);
    }
  }

  // Sends a request and waits for its reply.
  std::optional<Reply> call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
                            std::chrono::milliseconds limit = kDefaultLimit) {
    return reply_for(send(cmd, args), limit);
  }

  // The first event (parsed) from index `from` of events() on that `matches`,
  // reading further output for at most `limit`; nothing when none came. Gives
  // its index in events() through `at` when asked.
  template <class Pred>
  std::optional<nlohmann::json> wait_event(Pred matches, std::size_t from = 0,
                                           std::chrono::milliseconds limit = kDefaultLimit,
                                           std::size_t* at = nullptr) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t i = from;;) {
      for (; i < events_.size(); ++i) {
        if (matches(events_[i])) {
          if (at != nullptr) *at = i;
          return events_[i];
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      take(*line);
    }
  }

  // The child's process id (0 before it started).
  pid_t pid() const { return pid_ > 0 ? pid_ : 0; }

  // Event lines seen so far, parsed.
  const std::vector<nlohmann::json>& events() const { return events_; }
  // The same lines exactly as written.
  const std::vector<std::string>& event_lines() const { return event_lines_; }
  // Reply lines read but not yet asked for, by their id's JSON text.
  const std::map<std::string, Reply>& unclaimed() const { return replies_; }

  void close_input() {
    if (to_child_ >= 0) {
      ::close(to_child_);
      to_child_ = -1;
    }
  }

  // After close_input: reads the rest of the output (keeping replies and
  // events) until the child closes it, then gives its exit status; nothing
  // when that does not happen within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kDefaultLimit) {
    if (exit_status_) return exit_status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (line) {
        take(*line);
        continue;
      }
      if (!eof_) return std::nullopt;  // time-out
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

  // Splits a reply line `{"id":<id>,"ok":<text>}` or `{"id":<id>,"err":"..."}`
  // without re-serialising the value, so key order and spelling are kept.
  static std::optional<std::pair<std::string, Reply>> parse_reply(const std::string& line) {
    static constexpr std::string_view kIdPrefix = "{\"id\":";
    if (!line.starts_with(kIdPrefix) || !line.ends_with("}")) return std::nullopt;
    const std::size_t after_id = kIdPrefix.size();
    for (std::string_view tag : {std::string_view(",\"ok\":"), std::string_view(",\"err\":")}) {
      auto pos = line.find(tag, after_id);
      if (pos == std::string::npos) continue;
      std::string id = line.substr(after_id, pos - after_id);
      // The id is a complete JSON value; a tag inside a string id would not parse.
      if (!nlohmann::json::accept(id)) continue;
      std::string value = line.substr(pos + tag.size(), line.size() - 1 - (pos + tag.size()));
      Reply r;
      r.raw = line;
      if (tag == ",\"ok\":") {
        r.ok = true;
        r.ok_text = std::move(value);
      } else {
        auto parsed = nlohmann::json::parse(value, nullptr, false);
        if (!parsed.is_string()) return std::nullopt;
        r.err = parsed.get<std::string>();
      }
      return std::make_pair(std::move(id), std::move(r));
    }
    return std::nullopt;
  }

 private:
  void take(const std::string& line) {
    if (line.starts_with("{\"event\":")) {
      events_.push_back(nlohmann::json::parse(line, nullptr, false));
      event_lines_.push_back(line);
      return;
    }
    if (auto reply = parse_reply(line)) replies_.insert_or_assign(reply->first, std::move(reply->second));
    else malformed_.push_back(line);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool eof_ = false;
  std::optional<int> exit_status_;
  std::string buffer_;
  std::int64_t next_id_ = 1;
  std::map<std::string, Reply> replies_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> event_lines_;
  std::vector<std::string> malformed_;

 public:
  // Output lines that were neither a reply nor an event.
  const std::vector<std::string>& malformed() const { return malformed_; }
};

}  // namespace velto::test
