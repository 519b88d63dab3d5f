// The outbox's schema and statements. Each command is one statement without
// an explicit transaction; the shared connection's lock serialises them.
#include "offline/outbox.hpp"

#include <sqlite3.h>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "offline/column_reads.hpp"
#include "offline/store.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace {

// Can be run again on an existing database, but IF NOT EXISTS leaves an older table as it is, so a
// column added here does not reach it. WAL mode is remembered by the database file, whereas
// synchronous applies per connection. AUTOINCREMENT keeps the id of a deleted row from being given
// out again, so a late status change cannot hit a newer entry. The partial index on done_ts serves
// purge_done.
constexpr std::string_view kOutboxSetup = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  args_json TEXT NOT NULL,
  base_ts INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER,
  last_error TEXT,
  done_ts INTEGER
);
CREATE INDEX IF NOT EXISTS outbox_status_next ON outbox(status, next_attempt_at);
CREATE INDEX IF NOT EXISTS outbox_target ON outbox(account_id, kind, target);
CREATE INDEX IF NOT EXISTS outbox_done ON outbox(done_ts) WHERE status = 'done';
)sql";

// Due means no retry time or one that has been reached: with ?1 at 5000, a row set for 5000 is
// taken and one set for 5001 waits. Oldest entries come first. The column order is the one
// read_row expects.
const std::string kPendingSql =
    "SELECT id, ts, account_id, kind, target, args_json, base_ts, status, attempts, next_attempt_at, last_error, "
    "done_ts FROM outbox WHERE status = 'pending' AND (next_attempt_at IS NULL OR next_attempt_at <= ?1) "
    "ORDER BY ts ASC LIMIT ?2";
// Lists whatever is not done, newest first and regardless of retry time. Its columns must stay in
// the same order as those of kPendingSql, because read_row serves both.
const std::string kAllSql =
    "SELECT id, ts, account_id, kind, target, args_json, base_ts, status, attempts, next_attempt_at, last_error, "
    "done_ts FROM outbox WHERE status IN ('pending','inflight','failed','conflict') ORDER BY ts DESC LIMIT ?1";
const std::string kCountsSql = "SELECT status, COUNT(*) FROM outbox GROUP BY status";

// Strict column reads: the storage class must be the expected one and text
// must be UTF-8; otherwise the row is unreadable.
using column::read_int;
using column::read_opt_int;
// On invalid UTF-8 `out` already holds the text, so it must not be used after a false return.
bool read_text(const db::Statement& st, int col, std::string& out) {
  if (st.column_type(col) != SQLITE_TEXT) return false;
  out = st.column_text(col);
  return utf8::is_valid(out);
}
bool read_opt_text(const db::Statement& st, int col, std::optional<std::string>& out) {
  if (st.column_type(col) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  // Reading into a temporary keeps rejected text out of `out`.
  std::string v;
  if (!read_text(st, col, v)) return false;
  out = std::move(v);
  return true;
}

// Positions 0 to 11 follow the two SELECT lists above. Reading stops at the first column that does
// not fit, leaving the record partly filled; collect_rows then drops it.
bool read_row(const db::Statement& st, records::OutboxRow& r) {
  return read_int(st, 0, r.id) && read_int(st, 1, r.ts) && read_text(st, 2, r.account_id) &&
         read_text(st, 3, r.kind) && read_text(st, 4, r.target) && read_text(st, 5, r.args_json) &&
         read_opt_int(st, 6, r.base_ts) && read_text(st, 7, r.status) && read_int(st, 8, r.attempts) &&
         read_opt_int(st, 9, r.next_attempt_at) && read_opt_text(st, 10, r.last_error) &&
         read_opt_int(st, 11, r.done_ts);
}

// Steps a bound statement and keeps the rows that read; a stepping error
// ends the list with what was read so far.
std::vector<records::OutboxRow> collect_rows(db::Statement& st) {
  std::vector<records::OutboxRow> rows;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    records::OutboxRow row;
    // A dropped row has still used up a place in the query's LIMIT: with a limit of 10 and one
    // unreadable row among them, 9 are returned.
    if (read_row(st, row)) rows.push_back(std::move(row));
  }
  st.reset();
  return rows;
}

// Runs a one-off write statement prepared for this call.
Result<db::Statement> prepare_write(db::Connection& conn, std::string_view sql) { return conn.prepare(sql); }

}  // namespace

Result<void> setup_outbox_schema(db::Connection& conn) { return conn.exec(kOutboxSetup); }

std::string encode_outbox_counts_reply(const OutboxCounts& c) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_signed("pending", c.pending);
  w.member_signed("inflight", c.inflight);
  w.member_signed("failed", c.failed);
  w.member_signed("conflict", c.conflict);
  w.member_signed("done", c.done);
  w.end_object();
  return out;
}

namespace outbox_sql {

// ?1 serves as both ts and next_attempt_at, so an entry is due at once: queued at 1000, it is
// found by a pending query whose time is 1000. attempts starts at its default of 0.
Result<std::int64_t> enqueue(db::Connection& conn, const OutboxEntry& e, std::int64_t now) {
  auto st = prepare_write(conn,
                          "INSERT INTO outbox (ts, account_id, kind, target, args_json, base_ts, status, "
                          "next_attempt_at)\n"
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?1)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, now).bind(2, e.account_id).bind(3, e.kind).bind(4, e.target).bind(5, e.args_json).bind(6, e.base_ts);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // The rowid is kept per connection, so it must be read before another insert runs on it; the
  // caller's lock ensures that.
  return conn.last_insert_rowid();
}

// Reading claims nothing: a row is returned again by later calls until its status or retry time
// changes. SQLite takes a negative limit as no limit.
Result<std::vector<records::OutboxRow>> pending(db::Connection& conn, std::int64_t now, std::int64_t limit) {
  auto st = conn.cached(kPendingSql);
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, now).bind(2, limit);
  return collect_rows(**st);
}

Result<std::vector<records::OutboxRow>> all(db::Connection& conn, std::int64_t limit) {
  auto st = conn.cached(kAllSql);
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, limit);
  return collect_rows(**st);
}

// The status condition lets only a pending row move, so attempts grows once per start: the first
// call takes it from 0 to 1, and a second call on the inflight row leaves it at 1. Success means
// that the statement ran, not that a row was changed.
Result<void> mark_inflight(db::Connection& conn, std::int64_t id) {
  auto st = prepare_write(conn,
                          "UPDATE outbox SET status='inflight', attempts=attempts+1 WHERE id = ?1 AND "
                          "status='pending'");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  return st->run();
}

// Accepts a row in any status. The done_ts set here is what purge_done later compares with its
// cutoff.
Result<void> mark_done(db::Connection& conn, std::int64_t id, std::int64_t now) {
  auto st = prepare_write(conn, "UPDATE outbox SET status='done', done_ts=?2, last_error=NULL WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id).bind(2, now);
  return st->run();
}

// Puts a row back in the queue from any status. attempts is kept, so the tally of starts survives
// a retry, and an absent last_error clears the stored one. The retry time is compared with
// now_unix_ms() later, so it must be in Unix milliseconds.
Result<void> mark_pending(db::Connection& conn, std::int64_t id, std::int64_t next_attempt_at,
                          const std::optional<std::string>& last_error) {
  auto st = prepare_write(conn,
                          "UPDATE outbox SET status='pending', next_attempt_at=?2, last_error=?3 WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id).bind(2, next_attempt_at).bind(3, last_error);
  return st->run();
}

// next_attempt_at stays as it was, but the row is no longer picked up, since the pending query
// asks for status 'pending'. Only mark_pending brings it back.
Result<void> mark_failed(db::Connection& conn, std::int64_t id, const std::string& last_error) {
  auto st = prepare_write(conn, "UPDATE outbox SET status='failed', last_error=?2 WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id).bind(2, last_error);
  return st->run();
}

// Like mark_failed, this takes the row out of the queue, under a status that is counted
// separately.
Result<void> mark_conflict(db::Connection& conn, std::int64_t id, const std::string& last_error) {
  auto st = prepare_write(conn, "UPDATE outbox SET status='conflict', last_error=?2 WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id).bind(2, last_error);
  return st->run();
}

// Removes the row whatever its status, inflight included; false means that no row had this id.
Result<bool> remove(db::Connection& conn, std::int64_t id) {
  auto st = prepare_write(conn, "DELETE FROM outbox WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return conn.changes() != 0;
}

// The comparison is strict: with a cutoff of 1000, a row done at 999 goes and one done at 1000
// stays. A done row with a NULL done_ts never matches.
Result<std::int64_t> purge_done(db::Connection& conn, std::int64_t cutoff) {
  auto st = prepare_write(conn, "DELETE FROM outbox WHERE status='done' AND done_ts < ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, cutoff);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(conn.changes());
}

// A status without rows yields no group, so its field keeps the value OutboxCounts starts with.
// Statuses other than the five named are ignored, and a stepping error ends the count with the
// groups read so far.
Result<OutboxCounts> counts(db::Connection& conn) {
  auto st = conn.cached(kCountsSql);
  if (!st) return std::unexpected(st.error());
  OutboxCounts c;
  db::Statement& s = **st;
  for (;;) {
    auto more = s.step();
    if (!more || !*more) break;
    std::string status;
    std::int64_t n = 0;
    if (!read_text(s, 0, status) || !read_int(s, 1, n)) continue;
    if (status == "pending") c.pending = n;
    else if (status == "inflight") c.inflight = n;
    else if (status == "failed") c.failed = n;
    else if (status == "conflict") c.conflict = n;
    else if (status == "done") c.done = n;
  }
  s.reset();
  return c;
}

}  // namespace outbox_sql

// ---- the commands' frame ---------------------------------------------------

namespace {

// Locks, runs `f` on the connection, and releases before the caller writes
// its reply.
template <class F>
auto with_locked(const SharedConnection& shared, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  // The guard lives until this function returns, so the result of `f` is complete before the lock
  // is released. `f` must return a Result, because a failed lock is passed on as its error.
  auto lock = shared.lock();
  if (!lock) return std::unexpected(lock.error());
  return f(lock->connection());
}

}  // namespace

// The clock is read inside the lambda, once the lock is held, so time spent waiting does not make
// ts older than that of an entry inserted meanwhile.
Result<std::int64_t> outbox_enqueue(const SharedConnection& conn, const OutboxEntry& entry) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::enqueue(c, entry, now_unix_ms()); });
}

// Here too the time is taken under the lock, so rows that fell due during the wait are included.
Result<std::vector<records::OutboxRow>> outbox_pending(const SharedConnection& conn, std::int64_t limit) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::pending(c, now_unix_ms(), limit); });
}

Result<std::vector<records::OutboxRow>> outbox_all(const SharedConnection& conn, std::int64_t limit) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::all(c, limit); });
}

Result<void> outbox_mark_inflight(const SharedConnection& conn, std::int64_t id) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::mark_inflight(c, id); });
}

Result<void> outbox_mark_done(const SharedConnection& conn, std::int64_t id) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::mark_done(c, id, now_unix_ms()); });
}

Result<void> outbox_mark_pending(const SharedConnection& conn, std::int64_t id, std::int64_t next_attempt_at,
                                 const std::optional<std::string>& last_error) {
  return with_locked(conn,
                     [&](db::Connection& c) { return outbox_sql::mark_pending(c, id, next_attempt_at, last_error); });
}

Result<void> outbox_mark_failed(const SharedConnection& conn, std::int64_t id, const std::string& last_error) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::mark_failed(c, id, last_error); });
}

Result<void> outbox_mark_conflict(const SharedConnection& conn, std::int64_t id, const std::string& last_error) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::mark_conflict(c, id, last_error); });
}

Result<bool> outbox_delete(const SharedConnection& conn, std::int64_t id) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::remove(c, id); });
}

// At time 10000 an age of 3000 gives the cutoff 7000. A negative age puts the cutoff in the
// future, which covers entries done just now as well. The subtraction is unsigned because signed
// overflow would be undefined.
std::int64_t outbox_purge_cutoff(std::int64_t older_than_ms) {
  // An age, not a time: wraps like two's-complement instead of failing.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now_unix_ms()) -
                                   static_cast<std::uint64_t>(older_than_ms));
}

// Expects a point in time, not an age; outbox_purge_cutoff converts one into the other.
Result<std::int64_t> outbox_purge_done(const SharedConnection& conn, std::int64_t cutoff) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::purge_done(c, cutoff); });
}

Result<OutboxCounts> outbox_counts(const SharedConnection& conn) {
  return with_locked(conn, [&](db::Connection& c) { return outbox_sql::counts(c); });
}

}  // namespace velto::offline
