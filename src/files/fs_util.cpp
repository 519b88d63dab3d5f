// The local-files module's file-system helpers: I/O error texts, whole-file
// reads and writes on descriptors, folder creation, name digests.
#include "files/fs_util.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/utf8.hpp"

namespace velto::files {
namespace fs = std::filesystem;

// The generic category reads the number as an errno value, so ENOENT (2) gives "No such file or
// directory (os error 2)" on Linux.
Error os_error(int code) {
  return Error(fmt::format("{} (os error {})", std::error_code(code, std::generic_category()).message(), code));
}

Error os_error(const std::error_code& ec) { return Error(fmt::format("{} (os error {})", ec.message(), ec.value())); }

std::string path_text(const fs::path& p) { return utf8::to_lossy(p.native()); }

// Works upwards by recursion: a missing folder first has its parent made, then itself. stat
// follows links, so a link to a folder counts as a folder.
Result<void> make_dirs(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  const fs::path parent = dir.parent_path();
  // Ends the recursion: a bare relative name has an empty parent, and "/" is its own parent.
  if (!parent.empty() && parent != dir) {
    if (auto up = make_dirs(parent); !up) return up;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int code = errno;
  // Made by someone else in the meantime, or a trailing "/" naming the parent.
  if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(os_error(code));
}

std::expected<std::string, ReadFailure> read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{errno});
  std::string out;
  struct stat st{};
  // The size only saves reallocations. The loop reads until read gives 0, so a file that grows, or
  // one that reports size 0, still arrives whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return std::unexpected(ReadFailure{code});
  }
  ::close(fd);
  return out;
}

int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves the offset on: if 4096 of 10000 bytes go out, the next call starts at
    // byte 4096 with 5904 left.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_whole(const fs::path& p, std::string_view data, unsigned mode, bool force_mode) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  int code = 0;
  // open's mode is cut by the umask and ignored for an existing file, so only fchmod sets it
  // exactly. It runs before the data goes in; if it fails, nothing is written.
  if (force_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) code = errno;
  if (code == 0) code = write_all(fd, data);
  // The descriptor is closed on every path; a close error counts only when nothing failed earlier.
  if (::close(fd) != 0 && code == 0) code = errno;
  return code;
}

std::string sha256_hex_prefix(std::string_view text, std::size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  // Each byte adds two digits, so an odd n overshoots by one and the resize trims it: n = 5 takes
  // three bytes, six digits, cut to five. An n above 64 gives all 64.
  for (unsigned int i = 0; i < len && out.size() < n; ++i) out += fmt::format("{:02x}", digest[i]);
  out.resize(std::min(n, out.size()));
  return out;
}

}  // namespace velto::files
