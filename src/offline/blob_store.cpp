// The blob store's files: key checks, atomic writes through an exclusive
// temporary file, reads, removal with folder clean-up, and tree walks.
#include "offline/blob_store.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"

namespace velto::offline {
namespace fs = std::filesystem;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0f]);
  }
  return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// This run of the program, told apart from an earlier run that had the same
// process id (ids are reused, in containers even across restarts).
const std::string& run_id() {
  static const std::string id = [] {
    // getrandom, not the TLS library's generator: that one keeps state per
    // thread, which blob writes on short-lived pool threads would scatter.
    std::array<unsigned char, 8> rnd{};
    if (::getrandom(rnd.data(), rnd.size(), 0) != static_cast<ssize_t>(rnd.size())) {
      const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      for (std::size_t i = 0; i < rnd.size(); ++i) rnd[i] = static_cast<unsigned char>(t >> (8 * i));
    }
    return to_hex(rnd.data(), rnd.size());
  }();
  return id;
}

// A name no other writer uses, that also says who wrote it:
// <key>.<process id>-<run id>-<counter>.tmp.
std::string temp_name(const std::string& key) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.{}-{}-{}.tmp", key, ::getpid(), run_id(), counter.fetch_add(1));
}

// The writer of a staged file, read back from its name.
struct TempOwner {
  long pid = 0;
  std::string run;
};

std::optional<TempOwner> temp_owner(std::string_view name) {
  if (name.size() < 66 || !is_blob_key(name.substr(0, 64)) || name[64] != '.' || !name.ends_with(".tmp"))
    return std::nullopt;
  std::string_view rest = name.substr(65, name.size() - 65 - 4);  // <pid>-<run>-<counter>
  const auto dash1 = rest.find('-');
  const auto dash2 = rest.rfind('-');
  if (dash1 == std::string_view::npos || dash1 == dash2 || dash1 == 0) return std::nullopt;
  TempOwner owner;
  for (char c : rest.substr(0, dash1)) {
    if (c < '0' || c > '9' || owner.pid > 100'000'000) return std::nullopt;
    owner.pid = owner.pid * 10 + (c - '0');
  }
  owner.run = std::string(rest.substr(dash1 + 1, dash2 - dash1 - 1));
  return owner;
}

// True when the file's writer may still be running: this very run, or
// another process that is alive (an other user's process we may not signal
// is alive too).
bool writer_may_run(const TempOwner& owner) {
  if (owner.pid == static_cast<long>(::getpid())) return owner.run == run_id();
  if (owner.pid <= 0) return false;
  if (::kill(static_cast<pid_t>(owner.pid), 0) == 0) return true;
  return errno == EPERM;
}

// Nothing at `path`: the normal "not there" answers of stat. Anything else
// (permissions, I/O) is a failure, not an absence.
bool is_absence(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Writes everything to a freshly created file and flushes it to disk.
// Gives the errno of the first failure, or 0.
int write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

// Makes a finished rename durable; a failure only weakens durability.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Recursive walk; `strict` fails on the first unreadable folder or entry.
Result<void> walk(const fs::path& dir, bool strict, TreeSize& total) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (strict) return fail(ec.message());
    return {};
  }
  for (fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) {
      if (strict) return fail(ec.message());
    } else if (fs::is_directory(st)) {
      if (auto r = walk(entry.path(), strict, total); !r) return r;
    } else if (fs::is_regular_file(st)) {
      std::uintmax_t size = entry.file_size(ec);
      if (ec) {
        if (strict) return fail(ec.message());
      } else {
        total.count += 1;
        total.bytes += size;
      }
    }
    it.increment(ec);
    if (ec) {
      if (strict) return fail(ec.message());
      break;
    }
  }
  return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

bool is_blob_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<TreeSize> walk_blob_tree(const fs::path& dir) {
  TreeSize total;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return total;
  if (auto r = walk(dir, true, total); !r) return std::unexpected(r.error());
  return total;
}

TreeSize walk_dir_size(const fs::path& dir) {
  TreeSize total;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return total;
  (void)walk(dir, false, total);
  return total;
}

Result<fs::path> BlobStore::path_of(std::string_view key) const {
  if (!is_blob_key(key)) return fail("invalid sha256: {}", key);
  // The file system here tells letter cases apart; the lower-case name keeps
  // an upper-case key naming the same blob.
  std::string name = ascii_lower(key);
  return root_ / name.substr(0, 2) / name.substr(2, 2) / name;
}

Result<std::string> BlobStore::put(std::string_view bytes) const {
  std::string key = sha256_hex(bytes);
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());

  // A present blob counts only when complete: a regular file of exactly the
  // content's length. Anything shorter was cut off and is written again.
  std::error_code ec;
  fs::file_status st = fs::status(*path, ec);
  if (!ec && fs::is_regular_file(st)) {
    std::uintmax_t size = fs::file_size(*path, ec);
    if (!ec && size == bytes.size()) return key;
  }

  const fs::path dir = path->parent_path();
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir: {}", ec.message());
  const fs::path staging = staging_dir();
  fs::create_directories(staging, ec);
  if (ec) return fail("mkdir: {}", ec.message());

  // The bytes are staged apart from the blob folders and reach their final
  // name complete and on disk, or not at all; a crash leaves at most a staged
  // file, which the next start removes (sweep_staging).
  const fs::path tmp = staging / temp_name(key);
  if (int err = write_new_file(tmp, bytes); err != 0) {
    fs::remove(tmp, ec);  // the name is ours alone; leave nothing behind
    return fail("write: {}", errno_text(err));
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    return fail("rename: {}", errno_text(err));
  }
  sync_folder(dir);
  return key;
}

std::size_t BlobStore::sweep_staging() const {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(staging_dir(), ec);
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!entry.is_regular_file(ec) || ec) continue;
    // Everything in the staging folder is a blob write of ours; one whose
    // writer is gone will never be finished.
    auto owner = temp_owner(entry.path().filename().string());
    if (owner && writer_may_run(*owner)) continue;
    std::error_code rm;
    if (fs::remove(entry.path(), rm)) ++removed;
  }
  return removed;
}

Result<std::string> BlobStore::put_base64(std::string_view text) const {
  auto bytes = base64::decode(text, base64::Alphabet::standard, base64::Padding::canonical);
  if (!bytes) return fail("base64: {}", bytes.error().text());
  return put(*bytes);
}

Result<std::optional<std::string>> BlobStore::read(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    return fail("read: {}", errno_text(err));
  }
  std::string out;
  struct stat sb{};
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<std::size_t>(sb.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("read: {}", errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(out)};
}

Result<std::optional<std::string>> BlobStore::read_base64(std::string_view key) const {
  auto bytes = read(key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>{};
  return std::optional<std::string>{base64::encode(**bytes)};
}

Result<bool> BlobStore::exists(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const bool found = fs::exists(*path, ec);
  if (ec && !is_absence(ec)) return fail("stat: {}", ec.message());
  return found;
}

Result<bool> BlobStore::remove(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return fail("unlink: {}", errno_text(err));
  }
  // Each folder goes only when empty; rmdir refuses otherwise. The blob root
  // itself is never touched.
  const fs::path inner = path->parent_path();
  if (::rmdir(inner.c_str()) == 0) (void)::rmdir(inner.parent_path().c_str());
  return true;
}

}  // namespace velto::offline
