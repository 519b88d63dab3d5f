// The front-end's console log file.
#include "app/console_log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <fmt/core.h>

#include "config/app_config.hpp"
#include "platform/known_folders.hpp"

namespace velto::app {
namespace {

// Joins the system's text and the number, so code 2 reads "No such file or directory (os error
// 2)".
Error os_error(int code) { return Error(fmt::format("{} (os error {})", std::strerror(code), code)); }

}  // namespace

Result<std::filesystem::path> console_log_file_path() {
  auto local = platform::local_app_data();
  if (!local) return std::unexpected(local.error());
  const auto folder = *local / config::kIdentifier / "imap-cache";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Folders that already exist leave ec clear, so only a real failure ends here.
  if (ec) return std::unexpected(os_error(ec.value()));
  return folder / kConsoleLogName;
}

Result<void> append_console_line(const std::filesystem::path& path, std::string_view line) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file sets ec and skips the move; the open below then creates it. The size is checked
  // before the write, so a file of exactly 52428800 bytes still takes this line and is moved aside
  // on the next call.
  if (!ec && size > kConsoleLogRotateAbove) {
    auto old = path;
    // Only the last extension is replaced, so "console.log" becomes "console.log.old". The rename
    // replaces an earlier file of that name, which leaves one old log at most.
    old.replace_extension("log.old");
    std::filesystem::rename(path, old, ec);  // on failure the line goes to the large file
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so each round resumes at done; an interrupted call is
  // simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> console_log_append(std::string_view line) {
  auto path = console_log_file_path();
  if (!path) return std::unexpected(path.error());
  return append_console_line(*path, line);
}

}  // namespace velto::app
