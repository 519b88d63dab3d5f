// Fake desktop handlers in a test home: desktop entries in the home's XDG
// data folder, made the defaults for web and mail addresses ("browser") and
// for folders ("folder") by a mimeapps.list in its XDG config folder. Each
// runs a small script that reports "<handler> <argument count> <first
// argument>" as one line on a FIFO, which the test reads with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velto::test {

class FakeDesktopHandlers {
 public:
  // `data_home` and `config_home` are the XDG_DATA_HOME and XDG_CONFIG_HOME
  // the program under test will see; `work` is a folder for the script and FIFO.
  FakeDesktopHandlers(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                      const std::filesystem::path& work) {
    namespace fs = std::filesystem;
    fs::create_directories(data_home / "applications");
    fs::create_directories(config_home);
    fs::create_directories(work);
    fifo_ = work / "handled.fifo";
    ::mkfifo(fifo_.c_str(), 0600);
    // Our own writer end keeps the FIFO from reporting end of file between
    // the handlers' writes; reading never blocks.
    read_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    keep_fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

    const fs::path script = work / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "tag=$1; shift\n"
                          << "printf '%s %s %s\\n' \"$tag\" \"$#\" \"$1\" > '" << fifo_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    auto entry = [&](const std::string& id, const std::string& tag, const std::string& types) {
      std::ofstream(data_home / "applications" / id)
          << "[Desktop Entry]\nType=Application\nName=velto test " << tag << "\nExec=" << script.string() << " "
          << tag << " %u\nMimeType=" << types << "\nNoDisplay=true\n";
    };
    entry("velto-test-browser.desktop", "browser",
          "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;");
    entry("velto-test-folder.desktop", "folder", "inode/directory;");
    std::ofstream(config_home / "mimeapps.list") << "[Default Applications]\n"
                                                 << "x-scheme-handler/http=velto-test-browser.desktop\n"
                                                 << "x-scheme-handler/https=velto-test-browser.desktop\n"
                                                 << "x-scheme-handler/mailto=velto-test-browser.desktop\n"
                                                 << "inode/directory=velto-test-folder.desktop\n";
  }
  ~FakeDesktopHandlers() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (keep_fd_ >= 0) ::close(keep_fd_);
  }
  FakeDesktopHandlers(const FakeDesktopHandlers&) = delete;
  FakeDesktopHandlers& operator=(const FakeDesktopHandlers&) = delete;

  // Where the handlers report; other fakes may report there too.
  const std::filesystem::path& report_path() const { return fifo_; }

  // The next reported line, or nothing when none arrives within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (read_fd_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{read_fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::filesystem::path fifo_;
  int read_fd_ = -1;
  int keep_fd_ = -1;
  std::string buffer_;
};

}  // namespace velto::test
