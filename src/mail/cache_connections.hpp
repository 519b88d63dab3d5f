// Account cache connections kept open between the listing's cache steps.
// Opening the file costs a schema check per operation, and closing the last
// connection checkpoints the write-ahead log under an exclusive lock that
// stalls whoever opens the file next; a listing makes several such steps in
// a row, so the connections it used are kept for the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "db/sqlite.hpp"

namespace velto::mail {

struct FlagSets;

// The flag state that a listing last made every cached row of one mailbox
// agree with, and how the file looked to the connection right after: the
// file's data version (it moves when another connection commits) and the
// connection's own count of changed rows. While both stand still nothing
// has written to the file since, so a listing handed the same sets again
// has no row to reconcile and need not read the mailbox's rows back.
struct ReconciledMark {
  std::string mailbox;
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  std::shared_ptr<const FlagSets> sets;
};

// One connection to an account's cache file, used by one thread at a time;
// it goes back to the kept set when the lease ends, unless a transaction or
// a statement was left open on it.
class CacheLease {
 public:
  CacheLease(CacheLease&& other) noexcept;
  CacheLease& operator=(CacheLease&& other) noexcept;
  CacheLease(const CacheLease&) = delete;
  CacheLease& operator=(const CacheLease&) = delete;
  ~CacheLease();

  db::Connection& operator*() { return kept_->conn; }
  db::Connection* operator->() { return &kept_->conn; }
  // Kept with the connection and gone with it: the counts it holds mean
  // something on this connection only.
  std::optional<ReconciledMark>& reconciled() { return kept_->reconciled; }

  // What the lease holds, for the kept set.
  struct Kept {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    db::Connection conn;
    std::optional<ReconciledMark> reconciled;
  };

 private:
  friend std::optional<CacheLease> lease_mail_cache(std::string_view account_id, bool create_missing);
  explicit CacheLease(std::optional<Kept> kept);
  void give_back();

  std::optional<Kept> kept_;
};

// A connection to the account's cache file as open_mail_cache gives it: a
// kept one when one is idle and the path still names the file it was opened
// on (a cache file removed or replaced since is opened afresh), else a new
// one. With `create_missing` false a missing file is not created and gives
// nothing, as does a refused id or a file that cannot be opened.
std::optional<CacheLease> lease_mail_cache(std::string_view account_id, bool create_missing = true);

}  // namespace velto::mail
