// The clipboard staging folder: staged blobs as plain files, one per key.
#include "files/staging.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/core.h>
#include <unicode/utf8.h>

#include "base/base64.hpp"
#include "files/fs_util.hpp"
#include "platform/known_folders.hpp"

namespace velto::files {
namespace fs = std::filesystem;
namespace {

// Keeps blobs that arrive as base64 text in one folder as plain files and hands them back as
// base64. Each operation on a single blob first turns its key into a path through
// resolve_staged_blob_path, which refuses a bad key before the disk is touched. blob_stage then
// creates the folder, cleans and decodes the text, frees space and writes, while reading, testing
// and deleting act straight on the path. No index is held in memory: sizes and ages are read from
// the folder whenever space is needed.
constexpr std::size_t kMaxKeyBytes = 200;
constexpr std::size_t kDecodeEchoChars = 60;

bool is_unicode_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // U8_FWD_1 steps over one whole character, so the cut never splits a sequence: for "aéb" and n =
  // 2, i goes 0, 1, 3 and three bytes are returned.
  for (std::size_t count = 0; count < n && i < len; ++count) U8_FWD_1(s, i, len);
  return text.substr(0, static_cast<std::size_t>(i));
}

struct StagedFile {
  fs::path path;
  struct timespec modified{};
  std::uint64_t size = 0;
};

// The plain files of the folder (no folders, no links), in listing order.
// A folder that cannot be listed holds none; unreadable entries are skipped.
std::vector<StagedFile> staged_files(const fs::path& dir) {
  std::vector<StagedFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW looks at a link itself, which is not a regular file, so the size of its
    // target never enters the total in make_room.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({dir / entry->d_name, st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(d);
  return out;
}

// Equal times compare false both ways, so the stable sort in make_room keeps such files in listing
// order.
bool older(const StagedFile& a, const StagedFile& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  return a.modified.tv_nsec < b.modified.tv_nsec;
}

// Removes the oldest staged files until `incoming` more bytes fit the budget,
// or none is left to remove.
void make_room(const fs::path& dir, std::uint64_t incoming, std::uint64_t budget) {
  std::vector<StagedFile> files = staged_files(dir);
  std::uint64_t total = 0;
  for (const StagedFile& f : files) total += f.size;
  if (total + incoming <= budget) return;
  std::stable_sort(files.begin(), files.end(), older);
  for (const StagedFile& f : files) {
    if (total + incoming <= budget) break;
    // Only a successful unlink lowers the total; a file that stays still counts and the next
    // oldest is tried. With a budget of 200, files of 90, 60 and 40 from oldest to newest and 50
    // incoming, 190 + 50 is too much; removing the 90 leaves 100 + 50 and the loop stops.
    if (::unlink(f.path.c_str()) == 0) total -= std::min(total, f.size);
  }
}

}  // namespace

std::string strip_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < len;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    // A negative c marks a malformed sequence, which is copied as it stands.
    if (c >= 0 && is_unicode_white_space(c)) continue;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

Result<fs::path> resolve_staging_dir() {
  auto tmp = platform::temp_dir();
  if (!tmp) return tmp;
  return *tmp / "velto" / "clipboard";
}

std::string staged_blob_name(std::string_view key) {
  std::string name;
  const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto len = static_cast<std::int32_t>(key.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    // A malformed sequence has a negative c, fails each range and becomes an underscore too. The
    // key "a/é.1" gives "a___1".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(keep ? static_cast<char>(c) : '_');
  }
  return name;
}

Result<fs::path> resolve_staged_blob_path(std::string_view key) {
  // The limit counts bytes. Each character yields one byte of name, so the name is never longer
  // than the key and fits the usual 255-byte limit for file names.
  if (key.empty() || key.size() > kMaxKeyBytes) return fail(kInvalidBlobKeyText);
  auto dir = resolve_staging_dir();
  if (!dir) return dir;
  return *dir / staged_blob_name(key);
}

Result<void> blob_stage(std::string_view key, std::string_view data_base64, std::uint64_t budget) {
  // The key first: a refused call must not have removed anyone's blobs.
  auto path = resolve_staged_blob_path(key);
  if (!path) return std::unexpected(path.error());
  if (auto made = make_dirs(path->parent_path()); !made) return made;
  const std::string cleaned = strip_unicode_white_space(data_base64);
  auto bytes = base64::decode_any(cleaned);
  if (!bytes) {
    return fail("blob_stage decode: {} (len={}, first 60 chars={})", bytes.error().text(), cleaned.size(),
                first_chars(cleaned, kDecodeEchoChars));
  }
  // Room is made only after the decode has succeeded, so bad base64 removes nothing either. The
  // decoded size counts, not the length of the text.
  make_room(path->parent_path(), bytes->size(), budget);
  if (int code = write_whole(*path, *bytes, 0600); code != 0) return std::unexpected(os_error(code));
  return {};
}

Result<std::string> blob_read(std::string_view key) {
  auto path = resolve_staged_blob_path(key);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_whole(*path);
  if (!bytes) return fail("blob_read {}: {}", key, os_error(bytes.error().code).message);
  return base64::encode(*bytes);
}

Result<bool> blob_exists(std::string_view key) {
  auto path = resolve_staged_blob_path(key);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  // Whatever makes stat fail counts as absent; the error result is kept for a refused key or an
  // unknown temporary folder.
  return ::stat(path->c_str(), &st) == 0;
}

Result<void> blob_delete(std::string_view key) {
  auto path = resolve_staged_blob_path(key);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  // Deleting a blob that is not there succeeds, so a caller may repeat the call.
  if (::stat(path->c_str(), &st) != 0) return {};
  if (::unlink(path->c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

void clear_staged_blobs() {
  auto dir = resolve_staging_dir();
  if (!dir) return;
  std::error_code ec;
  // The error_code overload reports file-system errors without throwing. The folder itself goes
  // too; blob_stage creates it again.
  fs::remove_all(*dir, ec);
}

}  // namespace velto::files
