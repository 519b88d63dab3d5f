// The front-end's cache folder: path checks that keep every name inside it,
// and the reads, writes (plain and atomic), listings, renames and deletes.
#include "files/cache_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "files/fs_util.hpp"
#include "platform/known_folders.hpp"

namespace velto::files {
namespace fs = std::filesystem;
namespace {

bool keeps_in_user_part(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '@';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Components of an absolute, lexically normal path, without empty ones.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  if (in.size() < out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (in[i] != out[i]) return false;
  return true;
}

// The path with "\" read as a separator, made absolute against the current
// folder and normalised by text.
Result<fs::path> lexical_absolute(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  fs::path p(s);
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(os_error(ec));
    p = cwd / p;
  }
  return p.lexically_normal();
}

// Where an absolute normal path really leads: its longest part that exists
// (links not followed for the last step) resolved with every link followed,
// then the rest, which does not exist yet, appended. Nothing when the
// existing part cannot be resolved (a dangling or looping link).
std::optional<fs::path> resolve_existing(const fs::path& p) {
  const auto parts = components(p);
  for (std::size_t k = parts.size(); k > 0; --k) {
    fs::path prefix;
    for (std::size_t i = 0; i < k; ++i) prefix /= parts[i];
    struct stat st{};
    if (::lstat(prefix.c_str(), &st) != 0) continue;
    char real[PATH_MAX];
    if (::realpath(prefix.c_str(), real) == nullptr) return std::nullopt;
    fs::path out(real);
    for (std::size_t i = k; i < parts.size(); ++i) out /= parts[i];
    return out;
  }
  return p;
}

// The name of an atomic write's temporary file: the extension of the
// target's name (after its last ".", unless that is the first character)
// replaced by "json.tmp".
std::string temp_base_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + ".json.tmp";
  return name.substr(0, dot + 1) + "json.tmp";
}

Error outside_text(std::string_view path) { return Error("path outside the cache folder: " + std::string(path)); }

}  // namespace

fs::path cache_folder() {
  auto base = platform::local_app_data();
  fs::path root = base ? *base : fs::path(".");
  return root / "velto" / "Cache";
}

std::string cache_file_name(std::string_view username) {
  std::string part;
  const auto* s = reinterpret_cast<const std::uint8_t*>(username.data());
  const auto len = static_cast<std::int32_t>(username.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && keeps_in_user_part(c)) {
      utf8::append_code_point(part, static_cast<char32_t>(c));
    } else {
      part.push_back('_');
    }
  }
  if (part != username) {
    part.push_back('+');
    part += sha256_hex_prefix(username, 12);
  }
  return part + "_cache.json";
}

Result<fs::path> confine_to_cache(std::string_view path) {
  auto folder = lexical_absolute(cache_folder().string());
  if (!folder) return folder;
  auto target = lexical_absolute(path);
  if (!target) return target;
  if (!is_within(*target, *folder)) return std::unexpected(outside_text(path));
  // The same question after links: a link inside the folder that points out
  // leads outside.
  auto real_folder = resolve_existing(*folder);
  auto real_target = resolve_existing(*target);
  if (!real_folder || !real_target || !is_within(*real_target, *real_folder))
    return std::unexpected(outside_text(path));
  return *target;
}

Result<fs::path> get_cache_file_path(std::string_view username) {
  const fs::path folder = cache_folder();
  if (auto made = make_dirs(folder); !made) return std::unexpected(made.error());
  return folder / cache_file_name(username);
}

Result<std::string> read_cache_file(std::string_view path) {
  auto p = confine_to_cache(path);
  if (!p) return std::unexpected(p.error());
  auto bytes = read_whole(*p);
  if (!bytes) {
    if (bytes.error().code == ENOENT) return std::string();
    return std::unexpected(os_error(bytes.error().code));
  }
  if (!utf8::is_valid(*bytes)) return fail(kInvalidUtf8Text);
  return std::move(*bytes);
}

Result<void> write_cache_file(std::string_view path, std::string_view content) {
  auto p = confine_to_cache(path);
  if (!p) return std::unexpected(p.error());
  if (p->has_parent_path()) {
    if (auto made = make_dirs(p->parent_path()); !made) return made;
  }
  if (int code = write_whole(*p, content); code != 0) return std::unexpected(os_error(code));
  return {};
}

Result<void> write_cache_file_atomic(std::string_view path, std::string_view content) {
  auto p = confine_to_cache(path);
  if (!p) return std::unexpected(p.error());
  const fs::path parent = p->parent_path();
  if (!parent.empty()) {
    if (auto made = make_dirs(parent); !made) return made;
  }
  // A name of our own per write: overlapping saves of one target each write
  // their own temporary file, and the last rename wins with a whole content.
  const std::string base = temp_base_name(p->filename().string());
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Without a random source the name is still unique by O_EXCL.
    temp = parent / (base + "-" + velto::random_hex(6).value_or(std::string(12, '0')));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  if (fd < 0) return std::unexpected(os_error(EEXIST));
  int code = write_all(fd, content);
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), p->c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error(code));
  }
  return {};
}

Result<void> delete_cache_file(std::string_view path) {
  auto p = confine_to_cache(path);
  if (!p) return std::unexpected(p.error());
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

Result<std::vector<std::string>> list_cache_dir(std::string_view path) {
  auto p = confine_to_cache(path);
  if (!p) return std::unexpected(p.error());
  std::vector<std::string> names;
  struct stat st{};
  if (::stat(p->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return names;
  DIR* dir = ::opendir(p->c_str());
  if (dir == nullptr) return std::unexpected(os_error(errno));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return std::unexpected(os_error(code));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat entry_st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &entry_st, 0) != 0 || !S_ISREG(entry_st.st_mode)) continue;
    if (!utf8::is_valid(name)) continue;
    names.emplace_back(name);
  }
  return names;
}

Result<bool> rename_cache_file(std::string_view from, std::string_view to) {
  auto src = confine_to_cache(from);
  if (!src) return std::unexpected(src.error());
  auto dst = confine_to_cache(to);
  if (!dst) return std::unexpected(dst.error());
  if (::rename(src->c_str(), dst->c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error(errno));
  }
  return true;
}

}  // namespace velto::files
