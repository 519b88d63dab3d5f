// The cache debug log's appender.
#include "mail/cache_debug_log.hpp"

#include "mail/cache_dir.hpp"
#include "mail/log_file.hpp"

namespace velto::mail {

std::filesystem::path cache_debug_log_path() { return resolve_imap_cache_dir() / "debug.log"; }

void append_cache_debug_log(const std::filesystem::path& path, std::string line) {
  // Never destroyed: a line may still be written while the process exits.
  static auto* log = new detail::OpenLog;
  line.push_back('\n');
  (void)log->append(path, line);
}

}  // namespace velto::mail
