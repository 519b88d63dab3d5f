#include "app/app_log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/known_folders.hpp"

namespace velto::app {
namespace {

struct AppLogFile {
  explicit AppLogFile(int descriptor) : fd(descriptor) {}
  std::mutex lock;
  const int fd;
};

[[noreturn]] void fatal_open(const std::string& why) {
  std::fprintf(stderr, "Failed to open log file: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

AppLogFile& open_app_log_file() {
  // Function-local static: exactly one caller opens, the others wait for it.
  static AppLogFile file([] {
    auto dir = platform::temp_dir();
    if (!dir) fatal_open(dir.error().message);
    auto path = *dir / kAppLogFileName;
    // O_APPEND keeps each line one write at the end even if another program writes too.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) fatal_open(std::strerror(errno));
    return fd;
  }());
  return file;
}

}  // namespace

std::string format_app_log_line(int hour, int minute, int second, int millis, std::string_view tag,
                                std::string_view message) {
  return fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}] {}\n", hour, minute, second, millis, tag, message);
}

std::filesystem::path app_log_path() {
  auto dir = platform::temp_dir();
  return dir ? *dir / kAppLogFileName : std::filesystem::path();
}

void write_app_log(std::string_view tag, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto since_epoch = now.time_since_epoch();
  // Milliseconds are truncated, also for times before 1970 where % is negative.
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  const std::string line =
      format_app_log_line(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms), tag, message);

  AppLogFile& file = open_app_log_file();
  std::lock_guard guard(file.lock);
  const char* p = line.data();
  std::size_t left = line.size();
  // One write per line; a short write is finished rather than lost half-way.
  while (left > 0) {
    ssize_t n = ::write(file.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost silently
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace velto::app
