// The kept account cache connections: a short list of idle connections per
// cache file, handed out one at a time and checked against the file at the
// path before reuse.
#include "mail/cache_connections.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/account_cache.hpp"
#include "mail/cache_dir.hpp"

namespace velto::mail {
namespace {

// Idle connections kept in all: a listing uses one at a time, a few
// operations may overlap, and a file seldom used gives its place up.
constexpr std::size_t kKept = 8;

class KeptConnections {
 public:
  std::optional<CacheLease::Kept> take(const std::string& path) {
    std::lock_guard guard(lock_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->path != path) continue;
      CacheLease::Kept kept = std::move(*it);
      idle_.erase(std::next(it).base());
      return kept;
    }
    return std::nullopt;
  }
  // Keeps the connection as the newest; gives back the oldest one when too
  // many are kept, for the caller to close outside the lock.
  std::optional<CacheLease::Kept> put(CacheLease::Kept kept) {
    std::lock_guard guard(lock_);
    idle_.push_back(std::move(kept));
    if (idle_.size() <= kKept) return std::nullopt;
    CacheLease::Kept oldest = std::move(idle_.front());
    idle_.erase(idle_.begin());
    return oldest;
  }

 private:
  std::mutex lock_;  // held for one look-up or insert, never across a wait or a statement
  std::vector<CacheLease::Kept> idle_;  // oldest first
};

// Never destroyed: a blocking-pool thread may still give a connection back
// while the program exits. SQLite's log keeps what was committed either way.
KeptConnections& kept_connections() {
  static auto* kept = new KeptConnections;
  return *kept;
}

bool same_file(const CacheLease::Kept& kept, const struct stat& now) {
  return kept.device == now.st_dev && kept.inode == now.st_ino;
}

// A connection whose file is gone or replaced: closed without the close-time
// checkpoint, which would only write into the old file.
void discard(CacheLease::Kept& kept) {
  sqlite3_db_config(kept.conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

}  // namespace

CacheLease::CacheLease(std::optional<Kept> kept) : kept_(std::move(kept)) {}

CacheLease::CacheLease(CacheLease&& other) noexcept : kept_(std::exchange(other.kept_, std::nullopt)) {}

CacheLease& CacheLease::operator=(CacheLease&& other) noexcept {
  if (this != &other) {
    give_back();
    kept_ = std::exchange(other.kept_, std::nullopt);
  }
  return *this;
}

CacheLease::~CacheLease() { give_back(); }

void CacheLease::give_back() {
  if (!kept_) return;
  Kept kept = std::move(*kept_);
  kept_.reset();
  sqlite3* db = kept.conn.raw();
  // A statement still stepping would hold its read snapshot into the next
  // lease; one left open is reset here. A transaction left open is not
  // ours to finish: that connection is closed instead.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
  if (!sqlite3_get_autocommit(db)) return;
  (void)kept_connections().put(std::move(kept));  // the oldest is closed here when too many are kept
}

std::optional<CacheLease> lease_mail_cache(std::string_view account_id, bool create_missing) {
  if (!is_cache_account_id(account_id)) return std::nullopt;
  std::string path = (resolve_imap_cache_dir() / (std::string(account_id) + ".db")).string();
  struct stat now {};
  const bool exists = ::stat(path.c_str(), &now) == 0;
  if (exists) {
    while (auto kept = kept_connections().take(path)) {
      if (same_file(*kept, now)) return CacheLease(std::move(kept));
      discard(*kept);
    }
  } else {
    // A look-up of a missing file answers at once: the kept connections,
    // all on a file that is gone, are closed by the step that creates the
    // new one. Closing one frees its page cache, which takes milliseconds,
    // and a first listing looks before it starts talking to the server.
    if (!create_missing) return std::nullopt;
    while (auto kept = kept_connections().take(path)) discard(*kept);
  }
  auto conn = open_mail_cache(account_id);
  if (!conn) return std::nullopt;
  // The file it opened, to know it again (a folder in its place never opens).
  if (::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return std::nullopt;
  return CacheLease(CacheLease::Kept{std::move(path), now.st_dev, now.st_ino, std::move(*conn)});
}

}  // namespace velto::mail
