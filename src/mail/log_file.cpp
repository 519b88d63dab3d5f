// Line appends for the mail logs.
#include "mail/log_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::mail::detail {
namespace {

// O_APPEND puts each write at the file's current end, even when another descriptor has added lines
// since. Mode 0600 counts only when this call creates the file, and O_NOFOLLOW refuses a link only
// in the last path component.
int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Unlinking the file drops its link count to 0 while the descriptor stays writable. A rename keeps
// the count, so lines then follow the renamed file.
bool still_linked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = open_for_append(path);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  ::close(fd);
  return ok;
}

OpenLog::~OpenLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenLog::append(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(mu_);
  return append_locked(&path, nullptr, bytes);
}

bool OpenLog::append_located(const std::function<std::optional<std::filesystem::path>()>& locate,
                             std::string_view bytes) {
  std::lock_guard lock(mu_);
  return append_locked(nullptr, &locate, bytes);
}

bool OpenLog::append_locked(const std::filesystem::path* wanted,
                            const std::function<std::optional<std::filesystem::path>()>* locate,
                            std::string_view bytes) {
  // With `locate` there is no path to compare, so a file still linked is kept without asking where
  // the log now belongs.
  if (fd_ >= 0 && ((wanted != nullptr && *wanted != path_) || !still_linked(fd_))) {
    ::close(fd_);
    // Reset before the early returns below, so the destructor or the next line can't close the
    // same number twice.
    fd_ = -1;
  }
  if (fd_ < 0) {
    std::optional<std::filesystem::path> path;
    if (wanted != nullptr) {
      path = *wanted;
    } else {
      path = (*locate)();
    }
    if (!path) return false;
    fd_ = open_for_append(*path);
    if (fd_ < 0) return false;
    path_ = std::move(*path);
  }
  return write_all(fd_, bytes);
}

}  // namespace velto::mail::detail
