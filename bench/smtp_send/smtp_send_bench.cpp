// Sending through our SMTP transport next to Python's smtplib on the same sink
// in the same run: 200 messages of 20 KB to an address the sink only stores.
// Ours sends them one after another through one transport (its pool keeps the
// session); smtplib once with a session per message and once with one session
// for all. Targets: at most 0.6x the first and 1.5x the second. Also the time
// for the same 200 messages with 20 sends at once.
//
// The ratios use smtplib with TCP_NODELAY on its socket, as ours has: without
// it, smtplib on one session waits for a delayed acknowledgement after every
// message. That untuned figure is printed once for reference.
//
// Starts its own Dovecot and sink (the sink needs Dovecot's users) in a
// temporary folder and stops them at the end. Build in Release to measure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>

#include "common/run_on_runtime.hpp"
#include "common/server_script.hpp"
#include "runtime/runtime.hpp"
#include "smtp/transport.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200;
constexpr std::size_t kMessageBytes = 20 * 1024;
constexpr int kAtOnce = 20;
constexpr int kRounds = 3;
const char* const kSender = "bench@localhost";
const char* const kRecipient = "spool-only@bench.invalid";  // stored by the sink, delivered nowhere

// Runs argv and gives its standard output, or nothing when it fails.
std::optional<std::string> capture(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec: a daemon the script starts must not inherit the pipe and hold it open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A plain 7-bit message of about kMessageBytes, lines of 76 characters.
std::string make_message() {
  std::string m = fmt::format(
      "From: <{}>\r\nTo: <{}>\r\nSubject: bench\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
      kSender, kRecipient);
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.....";
  while (m.size() + line.size() + 2 <= kMessageBytes) m += line + "\r\n";
  return m;
}

// Dovecot and the sink (which needs Dovecot's users), stopped in the reverse
// order and their folder removed when this goes, however the run ends.
class Servers {
 public:
  explicit Servers(fs::path state)
      : state_(std::move(state)),
        dovecot_(VELTO_SERVERS_DIR, "dovecot.sh", state_ / "dovecot"),
        sink_(VELTO_SERVERS_DIR, "smtp-sink.sh", state_ / "smtp_sink") {}
  bool start() {
    fs::create_directories(state_);
    if (!dovecot_.start()) {
      fmt::print(stderr, "could not start dovecot\n");
      return false;
    }
    if (!sink_.start()) {
      fmt::print(stderr, "could not start smtp-sink\n");
      return false;
    }
    return true;
  }
  ~Servers() {
    sink_.stop();
    dovecot_.stop();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  std::map<std::string, std::string> facts() const { return sink_.facts(); }

 private:
  fs::path state_;
  velto::bench::ServerScript dovecot_;
  velto::bench::ServerScript sink_;
};

// Starts the sends on a strand of the global runtime; an exception counts as
// a failed send.
std::future<velto::Result<void>> start_sends(asio::awaitable<velto::Result<void>> task) {
  auto promise = std::make_shared<std::promise<velto::Result<void>>>();
  auto future = promise->get_future();
  asio::co_spawn(velto::runtime::global_runtime().make_strand(), std::move(task),
                 [promise](std::exception_ptr e, velto::Result<void> r) {
                   promise->set_value(e ? velto::fail("exception") : std::move(r));
                 });
  return future;
}

// Runs the sends and waits for them, at most ten minutes.
template <class F>
velto::Result<void> run(F make) {
  auto future = start_sends(make());
  return velto::bench::get_within(future);
}

// Ends the run: main reports it, and the servers are stopped on the way out.
[[noreturn]] void fail_run(const std::string& why) { throw std::runtime_error(why); }

asio::awaitable<velto::Result<void>> send_many(std::shared_ptr<velto::smtp::Transport> transport,
                                               const std::string* message, int count) {
  for (int i = 0; i < count; ++i) {
    auto sending = transport->send(velto::smtp::Envelope{kSender, {kRecipient}}, *message);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  co_return velto::Result<void>{};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_bench() {
  const fs::path state = fs::temp_directory_path() / fmt::format("velto-smtp-bench-{}", getpid());
  Servers servers(state);
  if (!servers.start()) return 1;
  auto facts = servers.facts();
  setenv("SSL_CERT_FILE", facts["CA_FILE"].c_str(), 1);
  const std::string message = make_message();
  const fs::path message_file = state / "message.eml";
  std::ofstream(message_file, std::ios::binary) << message;
  const velto::smtp::ServerSettings settings{facts["HOST"], static_cast<std::uint16_t>(std::stoi(facts["PORT"])),
                                             facts["USER"], facts["PASSWORD"]};
  auto& rt = velto::runtime::global_runtime();

  auto python = [&](const char* mode, const char* delay = "nodelay") -> double {
    auto out = capture({"/usr/bin/python3", VELTO_SMTPLIB_BASELINE, facts["HOST"], facts["PORT"], facts["USER"],
                        facts["PASSWORD"], facts["CA_FILE"], message_file.string(), std::to_string(kMessages), mode,
                        delay});
    if (!out) fail_run(fmt::format("smtplib baseline failed ({})", mode));
    return std::stod(*out);
  };
  auto ours_sequential = [&]() -> double {
    auto transport = velto::smtp::Transport::create(rt.executor(), settings);
    const auto start = Clock::now();
    auto r = run([&] { return send_many(transport, &message, kMessages); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) fail_run("send failed: " + r.error().message);
    return seconds;
  };
  auto ours_at_once = [&]() -> double {
    auto transport = velto::smtp::Transport::create(rt.executor(), settings);
    std::vector<std::future<velto::Result<void>>> lanes;
    const auto start = Clock::now();
    for (int l = 0; l < kAtOnce; ++l) {
      lanes.push_back(start_sends(send_many(transport, &message, kMessages / kAtOnce)));
    }
    for (auto& f : lanes) {
      auto r = velto::bench::get_within(f);
      if (!r) fail_run("send failed: " + r.error().message);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  std::vector<double> per_message, one_session, ours, at_once;
  for (int round = 0; round < kRounds; ++round) {
    per_message.push_back(python("per-message"));
    one_session.push_back(python("one-session"));
    ours.push_back(ours_sequential());
    at_once.push_back(ours_at_once());
    fmt::print("round {}: smtplib per message {:.3f} s, smtplib one session {:.3f} s, ours {:.3f} s, "
               "ours with {} at once {:.3f} s\n",
               round + 1, per_message.back(), one_session.back(), ours.back(), kAtOnce, at_once.back());
  }
  const double untuned = python("one-session", "default");
  const double pm = median(per_message), os = median(one_session), o = median(ours), ao = median(at_once);
  fmt::print("\n{} messages of {} bytes each, medians of {} rounds:\n", kMessages, message.size(), kRounds);
  fmt::print("  smtplib, a session per message: {:8.3f} s\n", pm);
  fmt::print("  smtplib, one session for all:   {:8.3f} s   (without TCP_NODELAY, once: {:.3f} s)\n", os, untuned);
  fmt::print("  ours, one after another:        {:8.3f} s   ratio {:.2f} (target <= 0.6) vs per message, "
             "{:.2f} (target <= 1.5) vs one session\n",
             o, o / pm, o / os);
  fmt::print("  ours, {} sends at once:         {:8.3f} s\n", kAtOnce, ao);
  return 0;
}

}  // namespace

int main() {
  try {
    return run_bench();
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
