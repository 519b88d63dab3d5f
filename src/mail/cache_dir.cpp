// The IMAP cache folder.
#include "mail/cache_dir.hpp"

#include "platform/known_folders.hpp"

namespace velto::mail {

// Builds the path afresh on each call; without a known folder it stays relative to the working
// directory.
std::filesystem::path resolve_imap_cache_dir() {
  auto base = platform::local_app_data();
  std::filesystem::path root = base ? *base : std::filesystem::path(".");
  return root / "velto" / "imap-cache";
}

}  // namespace velto::mail
