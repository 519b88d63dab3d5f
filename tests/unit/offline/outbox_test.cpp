// The outbox queue: states, due times, lists, counts, purge, and how
// unreadable rows and failures are handled.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "db/sqlite.hpp"
#include "offline/outbox.hpp"
#include "offline/store.hpp"
#include "records/offline_json.hpp"
#include "support/temp_home.hpp"

namespace velto::offline {
namespace {

namespace sql = outbox_sql;
using records::OutboxRow;

// Only the target and base time vary between tests. The quotes inside the arguments text are
// useful where a reply is compared, because they must come out escaped.
OutboxEntry entry(std::string target, std::optional<std::int64_t> base_ts = std::nullopt) {
  return {"acc", "flag", std::move(target), R"({"uid":"7"})", base_ts};
}

// Keeps the order of the rows, so comparing ids checks the sorting as well as the selection.
std::vector<std::int64_t> ids(const std::vector<OutboxRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Exercises the SQL layer on a bare connection. Times are passed in as plain numbers, so due dates
// and ages can be tested to the exact millisecond without a clock.
class OutboxSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(home_.root() / "outbox.db");
    ASSERT_TRUE(c);
    conn_ = std::make_unique<db::Connection>(std::move(*c));
    ASSERT_TRUE(setup_outbox_schema(*conn_));
  }
  db::Connection& c() { return *conn_; }

  test::TempHome home_;
  // Held by pointer because the connection is opened in SetUp, after the fixture is built.
  // Declared after home_, so it closes before the directory object is destroyed.
  std::unique_ptr<db::Connection> conn_;
};

TEST_F(OutboxSqlTest, EmptyQueue) {
  EXPECT_TRUE(sql::pending(c(), 1000, 10).value().empty());
  EXPECT_TRUE(sql::all(c(), 10).value().empty());
  EXPECT_EQ(sql::counts(c()).value(), OutboxCounts{});
  EXPECT_EQ(encode_outbox_counts_reply(OutboxCounts{}),
            R"({"pending":0,"inflight":0,"failed":0,"conflict":0,"done":0})");
}

TEST_F(OutboxSqlTest, EnqueuedRowIsDueAtOnce) {
  auto id = sql::enqueue(c(), entry("t1"), 5000);
  ASSERT_TRUE(id);
  // Asks with the very time of the enqueue: a row is due when its next attempt equals now, not
  // just when it is earlier.
  auto rows = sql::pending(c(), 5000, 10).value();
  ASSERT_EQ(rows.size(), 1u);
  const OutboxRow& r = rows[0];
  EXPECT_EQ(r.id, *id);
  EXPECT_EQ(r.ts, 5000);
  EXPECT_EQ(r.next_attempt_at, 5000);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.base_ts, std::nullopt);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.done_ts, std::nullopt);
  EXPECT_EQ(r.args_json, R"({"uid":"7"})");
  // Absent values are written as null and not left out, and args_json stays a string with its
  // inner quotes escaped.
  EXPECT_EQ(records::encode_outbox_rows_reply(rows),
            R"([{"id":1,"ts":5000,"account_id":"acc","kind":"flag","target":"t1","args_json":"{\"uid\":\"7\"}",)"
            R"("base_ts":null,"status":"pending","attempts":0,"next_attempt_at":5000,"last_error":null,)"
            R"("done_ts":null}])");
}

TEST_F(OutboxSqlTest, TextsAreStoredUnchecked) {
  // Empty texts and broken JSON go in without an error, so whoever reads a row must be ready for
  // both.
  ASSERT_TRUE(sql::enqueue(c(), {"", "", "", "not json {", 42}, 1));
  auto rows = sql::all(c(), 10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].args_json, "not json {");
  EXPECT_EQ(rows[0].base_ts, 42);
}

TEST_F(OutboxSqlTest, MarkPendingHidesTheRowUntilItIsDue) {
  auto id = sql::enqueue(c(), entry("t"), 1000).value();
  const std::int64_t hour = 3'600'000;
  // The row becomes due at 3,601,000. At 3,600,999 it is still hidden from pending, while the full
  // list shows it throughout because that list ignores due times.
  ASSERT_TRUE(sql::mark_pending(c(), id, 1000 + hour, std::string("timeout")));
  EXPECT_TRUE(sql::pending(c(), 1000, 10).value().empty());
  EXPECT_TRUE(sql::pending(c(), 1000 + hour - 1, 10).value().empty());
  EXPECT_EQ(sql::all(c(), 10).value().size(), 1u);
  auto due = sql::pending(c(), 1000 + hour, 10).value();  // exactly at the due time
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].last_error, "timeout");
}

TEST_F(OutboxSqlTest, OnlyAPendingRowCanBeClaimed) {
  auto id = sql::enqueue(c(), entry("t"), 1).value();
  // A claim moves a pending row to inflight and adds one attempt. The repeated call must not add
  // another, so attempts ends at 1 and not 2. All three calls succeed, so success alone does not
  // prove that a row was claimed.
  ASSERT_TRUE(sql::mark_inflight(c(), id));
  ASSERT_TRUE(sql::mark_inflight(c(), id));  // no longer pending: no change
  ASSERT_TRUE(sql::mark_inflight(c(), 999)); // unknown id: no change, no error
  auto rows = sql::all(c(), 10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "inflight");
  EXPECT_EQ(rows[0].attempts, 1);
  EXPECT_TRUE(sql::pending(c(), 10, 10).value().empty());  // in flight is never offered
}

TEST_F(OutboxSqlTest, ClaimIgnoresTheDueTime) {
  auto id = sql::enqueue(c(), entry("t"), 1).value();
  // The row is due at 1,000,000, but a claim takes no time argument and looks at the status alone.
  // Respecting the due time is up to the caller, who gets it by picking rows from pending.
  ASSERT_TRUE(sql::mark_pending(c(), id, 1'000'000, std::nullopt));
  ASSERT_TRUE(sql::mark_inflight(c(), id));
  EXPECT_EQ(sql::all(c(), 1).value()[0].status, "inflight");
}

TEST_F(OutboxSqlTest, DoneWithoutClaimAndRetryKeepsDoneTs) {
  auto id = sql::enqueue(c(), entry("t"), 1).value();
  ASSERT_TRUE(sql::mark_failed(c(), id, "boom"));
  // A failed row can go straight to done; no claim is needed in between.
  ASSERT_TRUE(sql::mark_done(c(), id, 77));
  EXPECT_TRUE(sql::all(c(), 10).value().empty());
  EXPECT_TRUE(sql::pending(c(), 100, 10).value().empty());
  EXPECT_EQ(sql::counts(c()).value().done, 1);

  // Even a done row can be put back. It is listed again with its old done_ts of 77, so a set
  // done_ts does not mean that the row is done; the status decides.
  ASSERT_TRUE(sql::mark_pending(c(), id, 50, std::nullopt));
  auto rows = sql::pending(c(), 100, 10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].done_ts, 77);
  EXPECT_EQ(rows[0].last_error, std::nullopt);  // mark done cleared it, mark pending without text too
}

TEST_F(OutboxSqlTest, MarkPendingWithoutErrorClearsIt) {
  // The conflict text stays with the row until a later change of state replaces or clears it.
  auto id = sql::enqueue(c(), entry("t"), 1).value();
  ASSERT_TRUE(sql::mark_conflict(c(), id, "changed on server"));
  EXPECT_EQ(sql::all(c(), 10).value()[0].last_error, "changed on server");
  EXPECT_EQ(sql::all(c(), 10).value()[0].status, "conflict");
  ASSERT_TRUE(sql::mark_pending(c(), id, 1, std::nullopt));
  EXPECT_EQ(sql::all(c(), 10).value()[0].last_error, std::nullopt);
}

TEST_F(OutboxSqlTest, DeleteTwiceAndIdsAreNeverReused) {
  auto a = sql::enqueue(c(), entry("a"), 1).value();
  auto b = sql::enqueue(c(), entry("b"), 2).value();
  // b has the highest id when it is removed. A plain SQLite rowid would be the current maximum
  // plus one, which would hand out b's id again, so the check against b below needs ids that
  // remember the highest one ever used.
  EXPECT_TRUE(sql::remove(c(), b).value());
  EXPECT_FALSE(sql::remove(c(), b).value());
  auto n = sql::enqueue(c(), entry("c"), 3).value();
  EXPECT_GT(n, b);
  EXPECT_GT(b, a);
}

TEST_F(OutboxSqlTest, ListsOrderAndLimit) {
  auto a = sql::enqueue(c(), entry("a"), 100).value();
  auto b = sql::enqueue(c(), entry("b"), 200).value();
  auto d = sql::enqueue(c(), entry("d"), 300).value();
  // The two lists sort in opposite directions: pending starts with the oldest row, all with the
  // newest. The limit cuts after sorting, so 2 of 3 rows gives a and b in one and d and b in the
  // other.
  EXPECT_EQ(ids(sql::pending(c(), 1000, 2).value()), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(ids(sql::all(c(), 2).value()), (std::vector<std::int64_t>{d, b}));
  EXPECT_TRUE(sql::pending(c(), 1000, 0).value().empty());
  // A negative limit means no limit, as in SQLite's own LIMIT, while zero gives an empty list.
  EXPECT_EQ(sql::pending(c(), 1000, -1).value().size(), 3u);
  EXPECT_EQ(sql::all(c(), -5).value().size(), 3u);
  // A row put back keeps its place by enqueue time once due again.
  ASSERT_TRUE(sql::mark_pending(c(), a, 500, std::nullopt));
  EXPECT_EQ(ids(sql::pending(c(), 400, 10).value()), (std::vector<std::int64_t>{b, d}));
  // At 500 row a is due again and comes first by its enqueue time of 100, although its next
  // attempt is later than those of b and d.
  EXPECT_EQ(ids(sql::pending(c(), 500, 10).value()), (std::vector<std::int64_t>{a, b, d}));
}

TEST_F(OutboxSqlTest, CountsByState) {
  auto a = sql::enqueue(c(), entry("a"), 1).value();
  auto b = sql::enqueue(c(), entry("b"), 1).value();
  auto d = sql::enqueue(c(), entry("d"), 1).value();
  auto e = sql::enqueue(c(), entry("e"), 1).value();
  (void)sql::enqueue(c(), entry("f"), 1).value();
  // Four of the five rows are moved to a state of their own and f stays pending, which gives one
  // row per state.
  ASSERT_TRUE(sql::mark_inflight(c(), a));
  ASSERT_TRUE(sql::mark_failed(c(), b, "x"));
  ASSERT_TRUE(sql::mark_conflict(c(), d, "y"));
  ASSERT_TRUE(sql::mark_done(c(), e, 9));
  EXPECT_EQ(sql::counts(c()).value(), (OutboxCounts{1, 1, 1, 1, 1}));
  EXPECT_EQ(encode_outbox_counts_reply(sql::counts(c()).value()),
            R"({"pending":1,"inflight":1,"failed":1,"conflict":1,"done":1})");
}

TEST_F(OutboxSqlTest, UnknownStatusIsCountedAndListedNowhere) {
  ASSERT_TRUE(sql::enqueue(c(), entry("a"), 1));
  // Written past the API on purpose. Status values are compared with case, so this row drops out
  // of every list and every count, though it is still in the table.
  ASSERT_TRUE(c().exec("UPDATE outbox SET status = 'Pending'"));
  EXPECT_EQ(sql::counts(c()).value(), OutboxCounts{});
  EXPECT_TRUE(sql::all(c(), 10).value().empty());
  EXPECT_TRUE(sql::pending(c(), 10, 10).value().empty());
}

TEST_F(OutboxSqlTest, UnreadableRowsAreSkipped) {
  auto a = sql::enqueue(c(), entry("a"), 1).value();
  auto b = sql::enqueue(c(), entry("b"), 2).value();
  auto d = sql::enqueue(c(), entry("d"), 3).value();
  auto e = sql::enqueue(c(), entry("e"), 4).value();
  // SQLite column types convert values where they can but do not refuse the rest. So 1.5 stays a
  // real number in an integer column, a blob stays a blob in a text column, and the cast makes
  // text that is not valid UTF-8.
  ASSERT_TRUE(c().exec("UPDATE outbox SET base_ts = 1.5 WHERE id = " + std::to_string(b)));
  ASSERT_TRUE(c().exec("UPDATE outbox SET target = CAST(x'ff' AS TEXT) WHERE id = " + std::to_string(d)));
  ASSERT_TRUE(c().exec("UPDATE outbox SET args_json = x'7b7d' WHERE id = " + std::to_string(e)));  // a blob
  // Each damaged row is left out by itself; the list still succeeds and returns the good one.
  EXPECT_EQ(ids(sql::pending(c(), 10, 10).value()), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(ids(sql::all(c(), 10).value()), (std::vector<std::int64_t>{a}));
}

TEST_F(OutboxSqlTest, PurgeDoneByAge) {
  auto old_done = sql::enqueue(c(), entry("a"), 1).value();
  auto new_done = sql::enqueue(c(), entry("b"), 1).value();
  auto pending = sql::enqueue(c(), entry("c"), 1).value();
  ASSERT_TRUE(sql::mark_done(c(), old_done, 100));
  ASSERT_TRUE(sql::mark_done(c(), new_done, 200));
  // Setting the status directly skips mark_done, which is what leaves this row done without a
  // time.
  ASSERT_TRUE(c().exec("UPDATE outbox SET status = 'done' WHERE id = " + std::to_string(pending)));  // done_ts NULL

  // Row one was done at 100, and 100 is not less than 100, so it stays until the cut-off is 101.
  // The largest cut-off then takes the row done at 200, but a NULL time compares as unknown and
  // never matches.
  EXPECT_EQ(sql::purge_done(c(), 100).value(), 0);  // strict comparison
  EXPECT_EQ(sql::purge_done(c(), 101).value(), 1);
  EXPECT_EQ(sql::purge_done(c(), std::numeric_limits<std::int64_t>::max()).value(), 1);
  EXPECT_EQ(sql::counts(c()).value().done, 1);  // the row without done_ts stays
}

TEST(OutboxPurgeCutoff, IsAnAgeThatWraps) {
  // The function reads the clock itself, so the result is bracketed: it cannot be below the time
  // taken before the call minus the age, nor above the time taken after it minus the age.
  const std::int64_t before = now_unix_ms();
  const std::int64_t day = outbox_purge_cutoff(86'400'000);
  EXPECT_GE(day, before - 86'400'000);
  EXPECT_LE(day, now_unix_ms() - 86'400'000);
  EXPECT_GE(outbox_purge_cutoff(-1000), before + 1000);  // a negative age lies in the future
  // now - INT64_MIN wraps instead of failing.
  const std::int64_t wrapped = outbox_purge_cutoff(std::numeric_limits<std::int64_t>::min());
  EXPECT_LT(wrapped, 0);
}

// Covers the layer above the SQL functions, which takes the connection's lock and reads the clock
// itself. The root must exist before a user is set, and the outbox is opened for that user.
class OutboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.init_root_at(home_.root() / "offline"));
    ASSERT_TRUE(store_.set_current_user("bob"));
  }
  test::TempHome home_;
  OfflineStore store_;
};

TEST_F(OutboxStoreTest, CommandsFrameEnqueuesWithTheClockAndListsDueRows) {
  auto conn = store_.open_outbox_db();
  ASSERT_TRUE(conn);
  // Taken before the enqueue, so the row's time cannot be earlier; an exact value cannot be
  // expected here.
  const std::int64_t before = now_unix_ms();
  auto id = outbox_enqueue(*conn, entry("t", 5));
  ASSERT_TRUE(id);
  auto rows = outbox_pending(*conn, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_GE((*rows)[0].ts, before);
  EXPECT_EQ((*rows)[0].base_ts, 5);
  ASSERT_TRUE(outbox_mark_done(*conn, *id));
  EXPECT_EQ(outbox_counts(*conn).value().done, 1);
  EXPECT_TRUE(outbox_all(*conn, 10).value().empty());
  // A negative age puts the cut-off in the future: the row done just now goes.
  EXPECT_EQ(outbox_purge_done(*conn, outbox_purge_cutoff(-1)).value(), 1);
}

TEST_F(OutboxStoreTest, FailedLockIsReportedToEveryCommand) {
  auto conn = store_.open_outbox_db();
  ASSERT_TRUE(conn);
  // Throwing while the guard is alive unwinds through it, and that marks the connection's lock as
  // poisoned. What is thrown does not matter; the catch just keeps it from ending the test.
  try {
    auto lock = conn->lock();
    throw 1;
  } catch (int) {
  }
  auto r = outbox_enqueue(*conn, entry("t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
  // Reading commands report the same error as writing ones, because they take the same lock.
  EXPECT_EQ(outbox_counts(*conn).error().message, "poisoned lock: another task failed inside");
  // A fresh connection serves the next command.
  auto fresh = store_.open_outbox_db();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(outbox_enqueue(*fresh, entry("t")));
}

TEST_F(OutboxStoreTest, WriteErrorsCarryTheDatabaseText) {
  auto conn = store_.open_outbox_db();
  ASSERT_TRUE(conn);
  {
    // The inner scope gives the lock back before outbox_enqueue takes it for itself.
    auto lock = conn->lock();
    // The trigger makes every insert fail with a text of its own choosing, so the check below can
    // tell that the database's message reaches the caller without anything added.
    ASSERT_TRUE((*lock)->exec("CREATE TRIGGER no_insert BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'queue "
                              "closed'); END;"));
  }
  auto r = outbox_enqueue(*conn, entry("t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "queue closed");
}

}  // namespace
}  // namespace velto::offline
