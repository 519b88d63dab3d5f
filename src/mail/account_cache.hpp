// The account cache: one SQLite file per account in the IMAP cache folder with
// the message summaries, opened bodies and per-mailbox synchronisation state
// that the mail operations keep. Every function here blocks (run it on the
// blocking pool) and never reports an error: a cache that cannot be opened or
// a statement that fails skips its step or gives the empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/account_id.hpp"
#include "db/sqlite.hpp"
#include "mail/cache_connections.hpp"
#include "mail/uid_set.hpp"
#include "records/message.hpp"

namespace velto::mail {

// One mailbox_state row.
struct MailboxSyncState {
  std::uint32_t uid_validity = 0;
  std::uint32_t highest_uid = 0;
  std::uint64_t highest_modseq = 0;
  std::uint32_t uidnext = 0;
  std::uint32_t msg_count = 0;

  friend bool operator==(const MailboxSyncState&, const MailboxSyncState&) = default;
};

// The UIDs the server reports as unseen, flagged and answered.
struct FlagSets {
  UidSet unseen;
  UidSet flagged;
  UidSet answered;

  friend bool operator==(const FlagSets&, const FlagSets&) = default;
};

struct ListingState {
  std::uint32_t uid_validity = 0;
  std::uint32_t highest_uid = 0;
  std::uint32_t uidnext = 0;
  std::uint32_t msg_count = 0;
  friend bool operator==(const ListingState&, const ListingState&) = default;
};

struct IndexState {
  std::uint32_t uid_validity = 0;
  std::uint32_t highest_uid = 0;
  friend bool operator==(const IndexState&, const IndexState&) = default;
};

// An account id that may name a file in the shared cache folder: the same
// plain-token rule the account store applies (base/account_id.hpp).
inline bool is_cache_account_id(std::string_view account_id) { return velto::is_plain_account_id(account_id); }

// The cache file of an account: opened read-write (created when missing, the
// folder with it), busy timeout 5000 ms, WAL, the three tables and the two
// late columns of mailbox_state added. Nothing for a refused id or a file that
// cannot be opened.
std::optional<db::Connection> open_mail_cache(std::string_view account_id);

// --- the operations ---

// Stores the fetched summaries, reconciles flags (when flag sets are given),
// prunes vanished UIDs (when the full UID list is given), rewrites the
// mailbox's state row and gives the newest `limit` cached summaries. Without a
// cache: the fetched summaries, highest UID first, cut to `limit`.
std::vector<records::MessageSummary> cache_sync_listing(
    std::string_view account_id, std::string_view mailbox, const std::vector<records::MessageSummary>& fetched,
    const std::optional<std::vector<std::uint32_t>>& all_uids, const std::optional<FlagSets>& flag_sets,
    std::uint32_t fallback_highest_uid, std::uint32_t base_count, std::uint32_t uid_validity, std::uint32_t uidnext,
    std::uint32_t limit);

// cache_sync_listing in steps, for a listing that stores summaries while a
// large FETCH is still arriving. Used by one thread from construction to
// finish. Each store() is a transaction of its own, so a long FETCH never
// holds the cache's write lock; what was stored stays even when the listing
// fails later (the messages are real, and the state row is only written by
// finish(), so the next listing fetches them again).
class ListingCacheWriter {
 public:
  // Opens the cache. With `forget_first` the mailbox's rows and state are
  // dropped before anything is stored (its UIDVALIDITY changed).
  ListingCacheWriter(std::string_view account_id, std::string_view mailbox, bool forget_first, std::uint32_t limit);
  ~ListingCacheWriter();
  ListingCacheWriter(const ListingCacheWriter&) = delete;
  ListingCacheWriter& operator=(const ListingCacheWriter&) = delete;

  // Stores summaries (one transaction). Without a cache, keeps the `limit`
  // highest UIDs for the reply instead.
  void store(const std::vector<records::MessageSummary>& summaries);
  // Reconciles flags (when given), prunes (when all UIDs are given), writes
  // the state row (highest stored UID, else the fallback; the count of all
  // UIDs, else stored plus base count) and gives the newest `limit` cached
  // summaries. Without a cache: the kept summaries, highest UID first.
  std::vector<records::MessageSummary> finish(const std::optional<std::vector<std::uint32_t>>& all_uids,
                                              const std::optional<FlagSets>& flag_sets,
                                              std::uint32_t fallback_highest_uid, std::uint32_t base_count,
                                              std::uint32_t uid_validity, std::uint32_t uidnext);

 private:
  std::optional<CacheLease> conn_;
  std::string account_id_;
  std::string mailbox_;
  std::uint32_t limit_ = 0;
  bool forget_first_ = false;
  bool checkpoint_deferred_ = false;  // the connection's automatic checkpoints are off until the end
  std::uint64_t stored_ = 0;
  std::optional<std::uint32_t> highest_;
  std::vector<records::MessageSummary> newest_;
  // What the stores committed (UID and flags text, in order) and the file's
  // data version before the first of them, to know the mailbox's rows at the
  // end without reading them back.
  std::vector<std::pair<std::uint32_t, std::string>> written_;
  std::optional<std::int64_t> data_version_;
  std::optional<std::vector<std::pair<std::uint32_t, std::string>>> known_rows();
  // The file's data version and the connection's count of changed rows.
  std::optional<std::pair<std::int64_t, std::int64_t>> file_view();
  // Whether the connection's mark says that every row of the mailbox already
  // agrees with these sets and nothing has written to the file since (the
  // file as `view` saw it).
  bool still_reconciled(const FlagSets& flag_sets, const std::optional<std::pair<std::int64_t, std::int64_t>>& view);
  // Marks the connection as having made the rows agree with these sets, when
  // no other connection has committed since `before`; else, or with nullptr,
  // clears the mark.
  void mark_reconciled(const FlagSets* flag_sets, const std::optional<std::pair<std::int64_t, std::int64_t>>& before);
};

// The indexing's cache writes for one mailbox in steps, for an indexing that
// stores summaries while a large FETCH is still arriving. Each store() and
// rewrite_flags() is a transaction of its own, so a long FETCH never holds the
// cache's write lock; the state row is only written by finish(), so rows
// stored by an indexing that breaks off stay (the messages are real) and the
// next indexing fetches them again. Used by one thread from construction to
// destruction; without a cache every step does nothing.
class IndexCacheWriter {
 public:
  IndexCacheWriter(std::string_view account_id, std::string_view mailbox);
  ~IndexCacheWriter();
  IndexCacheWriter(const IndexCacheWriter&) = delete;
  IndexCacheWriter& operator=(const IndexCacheWriter&) = delete;

  // Stores the summaries as given, flags included (one transaction).
  void store(const std::vector<records::MessageSummary>& summaries);
  // Sets the flags of stored messages by UID (one transaction).
  void rewrite_flags(const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& flags);
  // Once anything was stored: the state row (the highest stored UID, and the
  // count of all UIDs, or 0 without them). Then, with all UIDs, the messages
  // that vanished are pruned.
  void finish(const std::optional<std::vector<std::uint32_t>>& all_uids, std::uint32_t uid_validity,
              std::uint32_t uidnext);

 private:
  std::unique_ptr<db::Connection> conn_;
  std::string mailbox_;
  std::uint64_t stored_ = 0;
  std::optional<std::uint32_t> highest_;
};

std::vector<records::MessageSummary> cache_read_listing(std::string_view account_id, std::string_view mailbox,
                                                        std::uint32_t limit);
ListingState cache_load_listing_state(std::string_view account_id, std::string_view mailbox);
void cache_forget_mailbox(std::string_view account_id, std::string_view mailbox);
IndexState cache_load_index_state(std::string_view account_id, std::string_view mailbox);
void cache_store_index(std::string_view account_id, std::string_view mailbox,
                       const std::vector<records::MessageSummary>& summaries,
                       const std::optional<std::vector<std::uint32_t>>& all_uids, std::uint32_t uid_validity,
                       std::uint32_t fallback_highest_uid, std::uint32_t uidnext, std::optional<std::uint32_t> count);
void cache_forget_messages(std::string_view account_id, std::string_view mailbox,
                           const std::vector<std::uint32_t>& uids);
// The mailbox and every name below it with "/" or "." (ASCII case ignored).
void cache_forget_mailbox_tree(std::string_view account_id, std::string_view mailbox);
// Every mailbox with a state row or a cached message, in byte order.
std::vector<std::string> cache_list_mailboxes(std::string_view account_id);
void cache_store_body(std::string_view account_id, std::string_view mailbox, std::uint32_t uid,
                      std::string_view text_body, std::string_view html_body,
                      const std::vector<records::AttachmentInfo>& attachments);
// A message whose summary and body are both cached.
std::optional<records::MessageDetail> cache_read_message(std::string_view account_id, std::string_view mailbox,
                                                         std::uint32_t uid);
// The local search: LIKE over the field's columns (all when the field is
// none, "", "all" or unknown; nothing for "raw"), newest message time first,
// at most 1000 rows. An empty mailbox searches every mailbox.
std::vector<records::MessageSummary> cache_search(std::string_view account_id, std::string_view query,
                                                  const std::optional<std::string>& field, std::string_view mailbox);
// The same over a cache already open.
std::vector<records::MessageSummary> cache_search(db::Connection& cache, std::string_view query,
                                                  const std::optional<std::string>& field, std::string_view mailbox);

// --- small pieces, exposed for their tests ---

// Decimal digits with an optional "+", as an unsigned 32-bit UID; anything
// else (and overflow) is 0.
std::uint32_t stored_uid_from_text(std::string_view text);
// The pieces of a flags text that are not empty and not Seen, Flagged or
// Answered (leading backslashes and ASCII case ignored), unchanged.
std::vector<std::string> kept_flag_pieces(std::string_view flags);
// a before b when a's number (unsigned 64-bit, "+" allowed, else 0) is greater.
bool uid_text_sorts_before(std::string_view a, std::string_view b);
// Seconds since the epoch of an RFC 5322 date-time text (obsolete zone names
// and two-digit years accepted); nothing when it cannot be read.
std::optional<std::int64_t> message_time_from_date(std::string_view date);

}  // namespace velto::mail
