// A desktop of the test's own: applications folders for the user and the
// "system" (with the machine's MIME database, settings schemas and icons
// linked in, but none of its applications), a mimeapps.list, and handler entries that report every launch
// with its arguments through a FIFO, so a test waits for a launch instead of
// sleeping.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"

namespace velto::test {

class DesktopFixture {
 public:
  // One reported launch: the handler's name and the arguments it received.
  struct Launch {
    std::string handler;
    std::vector<std::string> args;
  };

  explicit DesktopFixture(const TempHome& home)
      : root_(home.root() / "desktop"), user_apps_(home.data() / "applications") {
    namespace fs = std::filesystem;
    fs::create_directories(user_apps_);
    fs::create_directories(system_dir() / "applications");
    fs::create_directories(config_home());
    fs::create_directories(config_dirs());
    // The machine's shared data that GTK and GIO need, without its applications.
    for (const char* shared : {"mime", "glib-2.0", "icons"}) {
      std::error_code ec;
      fs::create_directory_symlink(fs::path("/usr/share") / shared, system_dir() / shared, ec);
    }
    fifo_ = root_ / "launches";
    ::mkfifo(fifo_.c_str(), 0600);
    // Read and write end in one: writers never block for want of a reader,
    // and the test never sees an end of file between launches.
    fifo_fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    recorder_ = root_ / "record-launch";
    std::ofstream(recorder_) << "#!/bin/sh\n"
                             << "# $1 names the handler; the rest is what it was started with.\n"
                             << "printf '%s\\0' \"$#\" \"$@\" > '" << fifo_.string() << "'\n";
    fs::permissions(recorder_, fs::perms::owner_all);
  }
  ~DesktopFixture() {
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
  }
  DesktopFixture(const DesktopFixture&) = delete;
  DesktopFixture& operator=(const DesktopFixture&) = delete;

  std::filesystem::path user_apps() const { return user_apps_; }
  std::filesystem::path system_dir() const { return root_ / "system"; }
  std::filesystem::path system_apps() const { return system_dir() / "applications"; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path config_dirs() const { return root_ / "config-dirs"; }
  std::filesystem::path recorder() const { return recorder_; }
  // Where launches are reported; other fakes (a file manager on the bus) may
  // report there too, in the recorder's form.
  std::filesystem::path launch_fifo() const { return fifo_; }

  // Writes `dir`/`id` with `body` (the lines after "[Desktop Entry]").
  std::filesystem::path add_entry(const std::filesystem::path& dir, const std::string& id, const std::string& body) {
    std::filesystem::create_directories((dir / id).parent_path());
    std::ofstream(dir / id) << "[Desktop Entry]\n" << body;
    return dir / id;
  }

  // The body of an entry that reports its launches as `handler`; `field` is
  // the Exec field code ("%f", "%u", "" for none).
  std::string handler_body(const std::string& name, const std::string& handler, const std::string& field,
                           const std::string& extra = "") const {
    std::string exec = recorder_.string() + " " + handler;
    if (!field.empty()) exec += " " + field;
    return "Type=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
  }

  // mimeapps.list with these default applications (type → desktop id).
  void set_defaults(const std::map<std::string, std::string>& defaults) {
    std::ofstream out(config_home() / "mimeapps.list");
    out << "[Default Applications]\n";
    for (const auto& [type, id] : defaults) out << type << "=" << id << "\n";
  }

  // For a child process: the XDG folders of this desktop and a session bus
  // that does not exist (nothing may reach the machine's own).
  std::vector<std::string> env() const {
    return {"XDG_DATA_DIRS=" + system_dir().string(), "XDG_CONFIG_HOME=" + config_home().string(),
            "XDG_CONFIG_DIRS=" + config_dirs().string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string()};
  }
  // The same for this process (after TempHome::apply).
  void apply() const {
    for (const std::string& kv : env()) {
      const auto eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }

  // The next reported launch, or nothing within `limit`.
  std::optional<Launch> next_launch(std::chrono::milliseconds limit = std::chrono::milliseconds(20'000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto launch = take_launch()) return launch;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fifo_fd_ < 0) return std::nullopt;
      pollfd p{fifo_fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fifo_fd_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next reported launch as the line "<handler> <argument count> <first
  // argument>", or nothing within `limit`.
  std::optional<std::string> next_launch_line(std::chrono::milliseconds limit) {
    auto launch = next_launch(limit);
    if (!launch) return std::nullopt;
    return launch->handler + " " + std::to_string(launch->args.size()) + " " +
           (launch->args.empty() ? std::string() : launch->args.front());
  }

  // True when a launch has been reported and not yet taken (no waiting).
  bool has_pending_launch() {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fifo_fd_, chunk, sizeof chunk)) > 0;) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return !buffer_.empty();
  }

 private:
  // A whole record is "<count>\0<arg>\0..." with the handler as the first argument.
  std::optional<Launch> take_launch() {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    auto field = [&]() -> std::optional<std::string> {
      const auto end = buffer_.find('\0', pos);
      if (end == std::string::npos) return std::nullopt;
      std::string f = buffer_.substr(pos, end - pos);
      pos = end + 1;
      return f;
    };
    auto count_text = field();
    if (!count_text) return std::nullopt;
    const int count = std::atoi(count_text->c_str());
    for (int i = 0; i < count; ++i) {
      auto f = field();
      if (!f) return std::nullopt;
      fields.push_back(std::move(*f));
    }
    buffer_.erase(0, pos);
    Launch out;
    if (!fields.empty()) {
      out.handler = fields.front();
      out.args.assign(fields.begin() + 1, fields.end());
    }
    return out;
  }

  std::filesystem::path root_;
  std::filesystem::path user_apps_;
  std::filesystem::path fifo_;
  std::filesystem::path recorder_;
  int fifo_fd_ = -1;
  std::string buffer_;
};

// A desktop whose default handlers are two of the recorder's: "browser" for
// web and mail addresses and "folder" for folders. The program under test
// needs XDG_CONFIG_HOME set to config_home() to see them as the defaults.
class HandlersDesktop : public DesktopFixture {
 public:
  explicit HandlersDesktop(const TempHome& home) : DesktopFixture(home) {
    add_entry(user_apps(), "velto-test-browser.desktop",
              handler_body("velto test browser", "browser", "%u",
                           "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n"
                           "NoDisplay=true\n"));
    add_entry(user_apps(), "velto-test-folder.desktop",
              handler_body("velto test folder", "folder", "%u", "MimeType=inode/directory;\nNoDisplay=true\n"));
    set_defaults({{"x-scheme-handler/http", "velto-test-browser.desktop"},
                  {"x-scheme-handler/https", "velto-test-browser.desktop"},
                  {"x-scheme-handler/mailto", "velto-test-browser.desktop"},
                  {"inode/directory", "velto-test-folder.desktop"}});
  }

  // The next hand-over, as next_launch_line gives it.
  std::optional<std::string> next(std::chrono::milliseconds limit) { return next_launch_line(limit); }
};

}  // namespace velto::test
