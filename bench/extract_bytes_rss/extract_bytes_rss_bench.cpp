// Peak memory of the driver for one extract_attachment_text request carrying
// 20 MiB of bytes as a JSON array of numbers (about 75 MB of request text):
// velto-invoke is run once with a one-byte request (the baseline) and once
// with the large one, under a throwaway home; the rise of its peak resident
// size is printed next to the size of the request line.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string request_line(std::size_t count) {
  std::mt19937 rng(20240601u);
  std::string line = R"({"id":1,"cmd":"extract_attachment_text","args":{"bytes":[)";
  line.reserve(count * 4 + 200);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) line.push_back(',');
    line += std::to_string(rng() & 0xff);
  }
  line += R"(],"mime":"application/octet-stream","filename":"blob.bin"}})";
  line.push_back('\n');
  return line;
}

// Runs the driver with `input` on its standard input; gives its peak resident
// size in bytes, or 0 when it did not run to a clean end.
std::uint64_t peak_rss_of_run(const fs::path& home, const std::string& input) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
    env_strings.push_back(kv);
  }
  env_strings.push_back("HOME=" + (home / "home").string());
  env_strings.push_back("XDG_DATA_HOME=" + (home / "home/.local/share").string());
  env_strings.push_back("XDG_CACHE_HOME=" + (home / "home/.cache").string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = VELTO_INVOKE_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    return 0;
  }
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velto-rss-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path home(tmpl);
  fs::create_directories(home / "home");

  const std::string small = request_line(1);
  const std::string large = request_line(20u * 1024u * 1024u);
  const double mb = 1024.0 * 1024.0;
  std::uint64_t base = 0;
  std::uint64_t peak = 0;
  // The smallest of three runs each, so that a busy machine inflates neither.
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t b = peak_rss_of_run(home, small);
    const std::uint64_t p = peak_rss_of_run(home, large);
    if (b == 0 || p == 0) {
      fmt::print(stderr, "velto-invoke did not finish cleanly\n");
      return 1;
    }
    base = base == 0 ? b : std::min(base, b);
    peak = peak == 0 ? p : std::min(peak, p);
  }
  const double rise = static_cast<double>(peak > base ? peak - base : 0);
  fmt::print("request line: {:.1f} MiB for 20 MiB of bytes\n", static_cast<double>(large.size()) / mb);
  fmt::print("driver peak RSS: {:.1f} MiB with a one-byte request, {:.1f} MiB with the large one\n",
             static_cast<double>(base) / mb, static_cast<double>(peak) / mb);
  fmt::print("rise: {:.1f} MiB = {:.2f}x the request line (bound: 3x)\n", rise / mb,
             rise / static_cast<double>(large.size()));
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
