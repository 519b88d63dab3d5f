// Account cache connections kept open between the listing's cache steps.
// Opening the file costs a schema check per operation, and closing the last
// connection checkpoints the write-ahead log under an exclusive lock that
// stalls whoever opens the file next; a listing makes several such steps in
// a row, so the connections it used are kept for the next one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "db/sqlite.hpp"

namespace velto::mail {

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

  // What the lease holds, for the kept set.
  struct Kept {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    db::Connection conn;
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
