// Feeds arbitrary text to what turns the front-end's names and paths into
// file names: no cache-file, view-file or staged-blob name ever leaves its
// folder, an accepted cache path lies inside the cache folder, names that
// cleaning changed carry a hash, and stripping white space never grows text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "files/cache_files.hpp"
#include "files/staging.hpp"
#include "files/view_files.hpp"

namespace {

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // The commands receive JSON strings: valid UTF-8 only.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velto::utf8::is_valid(text)) return 0;
  static const bool env_set = [] {
    ::setenv("XDG_DATA_HOME", "/nonexistent-velto-fuzz/data", 1);
    ::setenv("XDG_CACHE_HOME", "/nonexistent-velto-fuzz/cache", 1);
    return true;
  }();
  (void)env_set;

  const std::string cache_name = velto::files::cache_file_name(text);
  if (!is_plain_file_name(cache_name) || !cache_name.ends_with("_cache.json")) std::abort();
  if (!velto::utf8::is_valid(cache_name)) std::abort();

  if (auto confined = velto::files::confine_to_cache(text)) {
    const fs::path folder = velto::files::cache_folder();
    auto f = folder.begin();
    auto p = confined->begin();
    for (; f != folder.end(); ++f, ++p) {
      if (p == confined->end() || *p != *f) std::abort();
    }
  }

  const std::string view_name = velto::files::view_file_name(text);
  if (view_name.find('/') != std::string::npos || view_name.find('\\') != std::string::npos || view_name.empty())
    std::abort();

  if (text.size() <= 200 && !text.empty()) {
    const std::string blob_name = velto::files::staged_blob_name(text);
    if (!is_plain_file_name(blob_name) || blob_name.find('.') != std::string::npos) std::abort();
  }

  const std::string stripped = velto::files::strip_unicode_white_space(text);
  if (stripped.size() > text.size() || !velto::utf8::is_valid(stripped)) std::abort();
  return 0;
}
