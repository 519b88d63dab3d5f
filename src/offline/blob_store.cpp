// The blob store's files: key checks, atomic writes through an exclusive
// temporary file, reads, removal with folder clean-up, and tree walks.
#include "offline/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A name no other writer uses: the key, random bits, and a process counter
// in case the random source fails.
std::string temp_name(const std::string& key) {
  static std::atomic<std::uint64_t> counter{0};
  std::array<unsigned char, 8> rnd{};
  if (RAND_bytes(rnd.data(), static_cast<int>(rnd.size())) != 1) rnd.fill(0);
  return fmt::format("{}.{}{}-{}.tmp", key, to_hex(rnd.data(), rnd.size()), ::getpid(), counter.fetch_add(1));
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
  std::string name = lower_ascii(key);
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

  const fs::path tmp = dir / temp_name(key);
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

Result<std::string> BlobStore::put_base64(std::string_view text) const {
  auto bytes = base64::decode(text, base64::Alphabet::standard, base64::Padding::canonical);
  if (!bytes) return fail("base64: {}", bytes.error().text());
  return put(*bytes);
}

Result<std::optional<std::string>> BlobStore::read(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::optional<std::string>{};

  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read: {}", errno_text(errno));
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
  return fs::exists(*path, ec);
}

Result<bool> BlobStore::remove(std::string_view key) const {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return false;
  if (::unlink(path->c_str()) != 0) return fail("unlink: {}", errno_text(errno));
  // Each folder goes only when empty; rmdir refuses otherwise. The blob root
  // itself is never touched.
  const fs::path inner = path->parent_path();
  if (::rmdir(inner.c_str()) == 0) (void)::rmdir(inner.parent_path().c_str());
  return true;
}

}  // namespace velto::offline
