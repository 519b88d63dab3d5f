// Reconciliation of the stored IMAP messages with the account caches: rows of
// "bodies.db" whose message is proven gone from the server are deleted (bodies,
// index rows, attachments, attachment text), then the blobs that no row of any
// user names any more are removed.
//
// A message counts as gone only on proof: its account's cache was read to the
// end in this run, that cache synchronised the message's mailbox
// (mailbox_state) up to a highest UID at or above the message's UID, and the
// cache has no such message; or the account itself was removed (not
// configured and without a cache file). Anything the caches cannot vouch for
// stays: an unreadable cache, a mailbox never synchronised, a UID above what
// was synchronised, a UID that is not a number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velto::offline {

class OfflineStore;

// What one account cache file says, read in one snapshot.
struct ScannedCache {
  std::string account_id;
  // (mailbox, uid) of every message the cache holds.
  std::vector<std::pair<std::string, std::int64_t>> messages;
  // mailbox -> highest UID synchronised, for every mailbox with a readable
  // mailbox_state row.
  std::vector<std::pair<std::string, std::int64_t>> synced;
};

// Phase one: what the cache folder holds. No lock of the store is taken.
struct CacheScan {
  std::vector<ScannedCache> caches;  // read to the end; these are accounts_scanned
  // Ids that may still have messages on a server: the configured accounts and
  // every "<id>.db" in the folder, readable or not.
  std::vector<std::string> known_ids;
  // False when the folder could not be listed completely: then no account can
  // be shown to have been removed.
  bool listing_complete = false;
};

// The cache file name test: ends with ".db" (exact case), not "accounts.db",
// valid UTF-8, and the id (the name without that one ending) at least 10
// bytes. Gives the id, or "" when the name is not an account cache.
std::string cache_file_account_id(const std::string& file_name);

// Lists `cache_dir` and reads every account cache in it read-only (busy
// time-out 5 s). `configured` are the ids of the accounts the program has.
CacheScan scan_imap_caches(const std::filesystem::path& cache_dir, const std::vector<std::string>& configured);

struct ReconcileReport {
  std::int64_t accounts_scanned = 0;
  std::int64_t bodies_deleted = 0;
  std::int64_t attachments_deleted = 0;
  std::int64_t blobs_deleted = 0;
};

// Phases two to four over the current user's bodies database. Without any
// scanned cache nothing is opened and all counts are 0. A failed deletion
// leaves every table as it was; a failed blob check leaves the deletions
// committed and removes no blob.
Result<ReconcileReport> reconcile_imap(OfflineStore& store, const CacheScan& scan);

// {"accounts_scanned":…,"bodies_deleted":…,"attachments_deleted":…,"blobs_deleted":…}
std::string encode_reconcile_report(const ReconcileReport& report);

}  // namespace velto::offline
