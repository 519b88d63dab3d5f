// The outbox: the current user's durable queue of server operations made
// while offline. The queue stores rows and moves them between states; the
// front-end decides what to run, when to retry and what to give up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "records/offline.hpp"

namespace velto::offline {

class SharedConnection;

// Runs the outbox schema batch, stopping at the first failing statement.
Result<void> setup_outbox_schema(db::Connection& conn);

struct OutboxEntry {
  std::string account_id;
  std::string kind;
  std::string target;
  std::string args_json;  // stored unchanged, never parsed
  std::optional<std::int64_t> base_ts;
};

// The number of rows in each known state.
struct OutboxCounts {
  std::int64_t pending = 0;
  std::int64_t inflight = 0;
  std::int64_t failed = 0;
  std::int64_t conflict = 0;
  std::int64_t done = 0;
  friend bool operator==(const OutboxCounts&, const OutboxCounts&) = default;
};
// {"pending":N,"inflight":N,"failed":N,"conflict":N,"done":N}
std::string encode_outbox_counts_reply(const OutboxCounts& counts);

// Statements on a connection the caller has locked; `now` is the caller's
// clock reading (Unix milliseconds), taken with the lock held.
namespace outbox_sql {
Result<std::int64_t> enqueue(db::Connection& conn, const OutboxEntry& entry, std::int64_t now);
// Due pending rows (next_attempt_at NULL or <= now), oldest enqueue first.
// A row that cannot be read is skipped; a stepping error ends the list.
Result<std::vector<records::OutboxRow>> pending(db::Connection& conn, std::int64_t now, std::int64_t limit);
// Every pending, in-flight, failed or in-conflict row, newest first.
Result<std::vector<records::OutboxRow>> all(db::Connection& conn, std::int64_t limit);
Result<void> mark_inflight(db::Connection& conn, std::int64_t id);
Result<void> mark_done(db::Connection& conn, std::int64_t id, std::int64_t now);
Result<void> mark_pending(db::Connection& conn, std::int64_t id, std::int64_t next_attempt_at,
                          const std::optional<std::string>& last_error);
Result<void> mark_failed(db::Connection& conn, std::int64_t id, const std::string& last_error);
Result<void> mark_conflict(db::Connection& conn, std::int64_t id, const std::string& last_error);
Result<bool> remove(db::Connection& conn, std::int64_t id);
// Deletes done rows whose done_ts < cutoff; gives the number deleted.
Result<std::int64_t> purge_done(db::Connection& conn, std::int64_t cutoff);
Result<OutboxCounts> counts(db::Connection& conn);
}  // namespace outbox_sql

// The commands' frame: lock the shared connection, read the clock where the
// command needs it, run the one statement, release the lock.
Result<std::int64_t> outbox_enqueue(const SharedConnection& conn, const OutboxEntry& entry);
Result<std::vector<records::OutboxRow>> outbox_pending(const SharedConnection& conn, std::int64_t limit);
Result<std::vector<records::OutboxRow>> outbox_all(const SharedConnection& conn, std::int64_t limit);
Result<void> outbox_mark_inflight(const SharedConnection& conn, std::int64_t id);
Result<void> outbox_mark_done(const SharedConnection& conn, std::int64_t id);
Result<void> outbox_mark_pending(const SharedConnection& conn, std::int64_t id, std::int64_t next_attempt_at,
                                 const std::optional<std::string>& last_error);
Result<void> outbox_mark_failed(const SharedConnection& conn, std::int64_t id, const std::string& last_error);
Result<void> outbox_mark_conflict(const SharedConnection& conn, std::int64_t id, const std::string& last_error);
Result<bool> outbox_delete(const SharedConnection& conn, std::int64_t id);
// now - older_than_ms with two's-complement wrap-around; the purge command
// reads it before it obtains the connection.
std::int64_t outbox_purge_cutoff(std::int64_t older_than_ms);
// Deletes the done rows with done_ts < cutoff; gives the number deleted.
Result<std::int64_t> outbox_purge_done(const SharedConnection& conn, std::int64_t cutoff);
Result<OutboxCounts> outbox_counts(const SharedConnection& conn);

}  // namespace velto::offline
