/*
 * Checks the database wrapper against real SQLite: bound values, the statement cache, transaction
 * scope and error texts. The first four tests each take a fresh in-memory database with the same
 * one-table schema, so no row passes from one test to another. The last one opens a path on disk
 * to see the failure come back as a value.
 */
#include <gtest/gtest.h>

#include "db/sqlite.hpp"

using velto::db::Connection;
using velto::db::Transaction;

namespace {
Connection memory_db() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB, n INTEGER)").has_value());
  // *c names the connection inside the local result, which a plain return would not move from, so
  // the move is written out.
  return std::move(*c);
}
}  // namespace

TEST(Sqlite, BoundValuesRoundTripIncludingNulBytes) {
  auto db = memory_db();
  auto ins = db.cached("INSERT INTO t (k, v, n) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins);
  const std::string quote_text = "it's'; DROP TABLE t; --";
  // The length 3 keeps the NUL and the b; from the literal alone the string would end at "a".
  const std::string bytes("a\0b", 3);
  ASSERT_TRUE((*ins)->bind(1, quote_text).bind_blob(2, bytes).bind(3, std::int64_t{42}).run());
  auto sel = db.cached("SELECT v, n FROM t WHERE k = ?1");
  ASSERT_TRUE(sel);
  (*sel)->bind(1, quote_text);
  ASSERT_TRUE((*sel)->step().value());
  EXPECT_EQ((*sel)->column_blob(0), bytes);
  EXPECT_EQ((*sel)->column_int64(1), 42);
  // k is the primary key, so one row matches and the second step reports the end.
  EXPECT_FALSE((*sel)->step().value());
}

TEST(Sqlite, CachedStatementIsResetWhenReused) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("INSERT INTO t (k) VALUES ('a'), ('b')"));
  auto first = db.cached("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE((*first)->step().value());
  auto again = db.cached("SELECT k FROM t ORDER BY k");
  EXPECT_EQ(*first, *again);
  // The first handle already stood on "a"; without a reset on reuse this step would give "b".
  ASSERT_TRUE((*again)->step().value());
  EXPECT_EQ((*again)->column_text(0), "a");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t (k) VALUES ('lost')"));
  }
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t (k) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM t").value(), 1);
  EXPECT_FALSE(db.in_transaction());
}

TEST(Sqlite, ErrorsComeBackAsText) {
  auto db = memory_db();
  auto bad = db.prepare("SELEC nonsense");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
  ASSERT_TRUE(db.exec("INSERT INTO t (k) VALUES ('dup')"));
  auto dup = db.exec("INSERT INTO t (k) VALUES ('dup')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos);
}

TEST(Sqlite, OpenFailureIsReported) {
  velto::db::OpenOptions opts;
  opts.create = false;
  auto c = Connection::open("/nonexistent-folder/x.db", opts);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().message.empty());
}
