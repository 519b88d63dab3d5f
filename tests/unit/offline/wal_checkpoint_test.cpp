// The write-ahead log's copies: asked of the pool past the first mark, done by
// the writer itself past the second, so the log is copied back and stays
// bounded either way, and what was committed reads back.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "offline/wal_checkpoint.hpp"
#include "support/temp_home.hpp"

namespace velto::offline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WalCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = home_.root() / "log.db";
    auto c = db::Connection::open(file_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (v BLOB)"));
    writer_.emplace(std::move(*c));
  }

  // `n` commits of one row of about a page each.
  void commit_rows(int n) {
    for (int i = 0; i < n; ++i) {
      auto st = writer_->prepare("INSERT INTO t (v) VALUES (randomblob(3000))");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->run());
    }
  }

  std::int64_t rows() {
    auto other = db::Connection::open(file_);
    EXPECT_TRUE(other);
    auto n = other->query_int64("SELECT COUNT(*) FROM t");
    return n && *n ? **n : -1;
  }

  std::uintmax_t log_bytes() {
    std::error_code ec;
    const auto n = fs::file_size(fs::path(file_.string() + "-wal"), ec);
    return ec ? 0 : n;
  }

  test::TempHome home_;
  fs::path file_;
  std::optional<db::Connection> writer_;
};

TEST_F(WalCheckpointTest, PoolCopiesTheLogWhileTheWriterGoesOn) {
  auto checkpointer = WalCheckpointer::install(*writer_, file_, {.pool_pages = 8, .writer_pages = 1'000'000});
  commit_rows(40);
  ASSERT_TRUE(checkpointer->wait_idle(30s));
  // Each copy took every page the log held when it ran.
  EXPECT_GE(checkpointer->pool_copies(), 1);
  EXPECT_EQ(rows(), 40);
  writer_.reset();  // the connection goes before its checkpointer
}

TEST_F(WalCheckpointTest, WriterCopiesTheRestAtTheSecondMarkSoTheLogStaysBounded) {
  // The pool's mark is never reached: only the writer copies.
  auto checkpointer = WalCheckpointer::install(*writer_, file_, {.pool_pages = 1'000'000, .writer_pages = 16});
  commit_rows(300);
  EXPECT_EQ(checkpointer->pool_copies(), 0);
  // Without a copy the log would hold every one of the 300 commits' pages.
  EXPECT_LT(log_bytes(), 40u * 4200u);
  EXPECT_EQ(rows(), 300);
  writer_.reset();
}

TEST_F(WalCheckpointTest, CopiesStopWithTheWriterAndTheFileStaysWhole) {
  auto checkpointer = WalCheckpointer::install(*writer_, file_, {.pool_pages = 4, .writer_pages = 64});
  commit_rows(200);
  writer_.reset();
  ASSERT_TRUE(checkpointer->wait_idle(30s));
  checkpointer.reset();
  auto check = db::Connection::open(file_);
  ASSERT_TRUE(check);
  auto st = check->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(st);
  auto row = st->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->column_text(0), "ok");
  EXPECT_EQ(rows(), 200);
}

}  // namespace
}  // namespace velto::offline
