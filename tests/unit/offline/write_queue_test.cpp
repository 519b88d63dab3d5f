// A database's work queue and group commit: one transaction per group, a
// savepoint per write, outcomes only after the commit, and a job behind a
// backlog of writes waiting for one group only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "offline/store.hpp"
#include "offline/write_queue.hpp"
#include "support/temp_home.hpp"

namespace velto::offline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `io` on a thread of its own until the test ends.
struct IoThread {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(home_.root() / "group.db");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
        "CREATE TABLE t (k TEXT PRIMARY KEY);"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
    conn_ = SharedConnection(std::move(*c));
  }

 public:
  // The keys committed, as another connection sees them (also used by the
  // writer coroutines below).
  std::set<std::string> committed() {
    auto reader = db::Connection::open(home_.root() / "group.db");
    if (!reader) return {};
    auto st = reader->prepare("SELECT k FROM t");
    std::set<std::string> keys;
    while (st && st->step().value_or(false)) keys.insert(st->column_text(0));
    return keys;
  }

  // Writers wake up on the runner: the last wake-up must finish first.
  void TearDown() override { EXPECT_TRUE(queue_.wait_idle(30s)); }

  test::TempHome home_;
  SharedConnection conn_;
  WorkQueue queue_;
  IoThread runner_;
};


GroupWrite insert(std::string k) {
  return [k](db::Connection& c) -> Result<void> {
    auto st = c.prepare("INSERT INTO t (k) VALUES (?1)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, k);
    return st->run();
  };
}

TEST_F(GroupTest, EachWriteSucceedsOrFailsAloneUnlessTheTransactionFails) {
  // Writes that fail in the middle of their work, and failures that take the
  // whole transaction with them.
  auto half_then_fail = [](db::Connection& c) -> Result<void> {
    if (auto r = c.exec("INSERT INTO t (k) VALUES ('half')"); !r) return r;
    return c.exec("INSERT INTO t (k) VALUES ('half')");  // duplicate key
  };
  auto throws = [](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); };
  auto ends_transaction = [](db::Connection& c) -> Result<void> {
    (void)c.exec("ROLLBACK");  // as SQLite does by itself after some I/O errors
    return fail("disk I/O error");
  };
  auto fails_at_commit = [](db::Connection& c) -> Result<void> {
    return c.exec("INSERT INTO child (pid) VALUES (42)");  // checked only at COMMIT
  };
  struct Case {
    const char* name;
    std::vector<std::function<GroupWrite()>> writes;
    std::vector<std::string> outcomes;  // "" for success, else the error text
    std::set<std::string> rows;
  } cases[] = {
      {"all succeed", {[] { return insert("a"); }, [] { return insert("b"); }}, {"", ""}, {"a", "b"}},
      {"a failure is undone alone",
       {[] { return insert("a"); }, [&] { return GroupWrite(half_then_fail); }, [] { return insert("c"); }},
       {"", "UNIQUE constraint failed: t.k", ""},
       {"a", "c"}},
      {"two failures, each alone",
       {[&] { return GroupWrite(half_then_fail); }, [] { return insert("a"); }, [&] { return GroupWrite(half_then_fail); }},
       {"UNIQUE constraint failed: t.k", "", "UNIQUE constraint failed: t.k"},
       {"a"}},
      {"an exception fails its write alone",
       {[] { return insert("a"); }, [&] { return GroupWrite(throws); }, [] { return insert("c"); }},
       {"", "write failed: boom", ""},
       {"a", "c"}},
      {"a failure that ended the transaction fails every write",
       {[] { return insert("a"); }, [&] { return GroupWrite(ends_transaction); }, [] { return insert("c"); }},
       {"disk I/O error", "disk I/O error", "disk I/O error"},
       {}},
      {"a failed commit fails every write",
       {[] { return insert("a"); }, [&] { return GroupWrite(fails_at_commit); }},
       {"FOREIGN KEY constraint failed", "FOREIGN KEY constraint failed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = conn_.lock();
      ASSERT_TRUE(lock);
      ASSERT_TRUE(lock->connection().exec("DELETE FROM t; DELETE FROM child"));
      std::vector<GroupWrite> writes;
      for (const auto& make : c.writes) writes.push_back(make());
      auto results = run_group(lock->connection(), writes);
      ASSERT_EQ(results.size(), c.outcomes.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i] ? "" : results[i].error().message, c.outcomes[i]) << "write " << i;
      }
      EXPECT_FALSE(lock->connection().in_transaction());
    }
    EXPECT_EQ(committed(), c.rows);
  }
}

// Outcomes reported by writer coroutines, awaited with a limit.
TEST_F(GroupTest, UpkeepAfterTheGroupRunsInItsTransaction) {
  // The upkeep sees how many writes stand, and what it writes commits with
  // them; its failures are its own unless it ends the transaction.
  auto fails_one = [] {
    return GroupWrite([](db::Connection& c) -> Result<void> {
      if (auto r = c.exec("INSERT INTO t (k) VALUES ('x')"); !r) return r;
      return fail("refused");
    });
  };
  struct Case {
    const char* name;
    std::function<void(db::Connection&, std::size_t)> after;
    std::vector<std::string> outcomes;
    std::set<std::string> rows;
  } cases[] = {
      {"records the count inside the transaction",
       [](db::Connection& c, std::size_t n) {
         (void)c.exec("INSERT INTO t (k) VALUES ('upkeep " + std::to_string(n) + "')");
       },
       {"", "refused", ""},
       {"a", "c", "upkeep 2"}},
      {"a throwing upkeep leaves the writes",
       [](db::Connection&, std::size_t) { throw std::runtime_error("upkeep failed"); },
       {"", "refused", ""},
       {"a", "c"}},
      {"an upkeep that ends the transaction fails the group",
       [](db::Connection& c, std::size_t) { (void)c.exec("ROLLBACK"); },
       {"the transaction ended in the upkeep after the group", "refused",
        "the transaction ended in the upkeep after the group"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = conn_.lock();
      ASSERT_TRUE(lock);
      ASSERT_TRUE(lock->connection().exec("DELETE FROM t"));
      std::vector<GroupWrite> writes;
      writes.push_back(insert("a"));
      writes.push_back(fails_one());
      writes.push_back(insert("c"));
      auto results = run_group(lock->connection(), writes, c.after);
      ASSERT_EQ(results.size(), c.outcomes.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i] ? "" : results[i].error().message, c.outcomes[i]) << "write " << i;
      }
      EXPECT_FALSE(lock->connection().in_transaction());
    }
    EXPECT_EQ(committed(), c.rows);
  }
}

struct Outcomes {
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  std::vector<std::string> problems;

  void add(std::string problem) {
    std::lock_guard guard(m);
    if (!problem.empty()) problems.push_back(std::move(problem));
    ++answered;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return answered >= n; });
  }
};

// Commits `w` and checks the outcome: `expect_ok`, and for a success the
// row `key` visible to another connection by then.
asio::awaitable<void> write_and_check(GroupTest* test, WorkQueue* queue, SharedConnection conn, GroupWrite w,
                                      std::string key, bool expect_ok, Outcomes* out) {
  auto committing = queue->write(std::move(conn), std::move(w));
  Result<void> r = co_await std::move(committing);
  std::string problem;
  if (!expect_ok && r) problem = key + " was accepted";
  if (expect_ok && !r) problem = key + ": " + r.error().message;
  if (expect_ok && r && !key.empty() && !test->committed().contains(key)) problem = key + " answered before its commit";
  out->add(std::move(problem));
}

// Many writers at once: each learns its outcome only when its row is
// visible to another connection, and a failing write fails alone.
TEST_F(GroupTest, EveryOutcomeComesAfterItsCommit) {
  constexpr int kWriters = 300;
  Outcomes out;
  for (int i = 0; i < kWriters; ++i) {
    // Writer 7 repeats writer 6's key and must fail without harming others.
    const std::string key = "k" + std::to_string(i == 7 ? 6 : i);
    asio::co_spawn(runner_.io, write_and_check(this, &queue_, conn_, insert(key), key, i != 7, &out), asio::detached);
  }
  ASSERT_TRUE(out.wait_for(kWriters));
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
  EXPECT_EQ(committed().size(), static_cast<std::size_t>(kWriters - 1));
}

asio::awaitable<void> count_in_a_job(GroupTest* test, WorkQueue* queue, std::promise<std::size_t>* rows) {
  auto job = [test] { return test->committed().size(); };
  auto running = queue->run(std::move(job));
  Result<std::size_t> n = co_await std::move(running);
  rows->set_value(n.value_or(0));
}

// A job queued behind a backlog of writes runs after the group that is
// running, not after the whole backlog.
TEST_F(GroupTest, AJobBehindABacklogWaitsForOneGroup) {
  constexpr int kBacklog = 600;  // more than two groups
  std::promise<void> release_first;
  std::shared_future<void> first_may_finish = release_first.get_future().share();
  // Should an assertion end the test early, the blocked write still ends.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_on_exit{release_first};
  std::promise<std::size_t> rows_seen;
  Outcomes out;

  // The first group holds the connection until released.
  std::promise<void> first_started;
  GroupWrite blocking = [first_may_finish, &first_started](db::Connection& c) -> Result<void> {
    first_started.set_value();
    first_may_finish.wait();
    return c.exec("INSERT INTO t (k) VALUES ('first')");
  };
  asio::co_spawn(runner_.io, write_and_check(this, &queue_, conn_, std::move(blocking), "", true, &out), asio::detached);
  ASSERT_EQ(first_started.get_future().wait_for(60s), std::future_status::ready);
  // On the single runner thread, what is posted here runs in order: the
  // backlog queues, then the job, and then the first group may end.
  asio::post(runner_.io, [&] {
    for (int i = 0; i < kBacklog; ++i) {
      asio::co_spawn(runner_.io, write_and_check(this, &queue_, conn_, insert("b" + std::to_string(i)), "", true, &out),
                     asio::detached);
    }
    asio::co_spawn(runner_.io, count_in_a_job(this, &queue_, &rows_seen), asio::detached);
    asio::post(runner_.io, [&] { release_first.set_value(); });
  });
  auto seen = rows_seen.get_future();
  ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(seen.get(), 1u);  // the first group only
  ASSERT_TRUE(out.wait_for(kBacklog + 1));
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
  EXPECT_EQ(committed().size(), static_cast<std::size_t>(kBacklog + 1));
}

asio::awaitable<void> log_in_a_job(WorkQueue* queue, std::function<void()> job, std::promise<void>* ran) {
  auto running = queue->run(std::move(job));
  (void)co_await std::move(running);
  ran->set_value();
}

// After a group, the queue's idle upkeep runs step by step on the group's
// connection once nothing has been queued for a moment: a job queued
// meanwhile runs before the next step, the upkeep ends when a step says it is
// done, and wait_idle waits for that.
TEST_F(GroupTest, IdleUpkeepFollowsTheLastGroupAndGivesWayToQueuedWork) {
  std::mutex m;
  std::vector<std::string> log;
  int steps_left = 3;
  std::promise<void> second_step_started;
  std::promise<void> release_second_step;
  std::shared_future<void> second_may_finish = release_second_step.get_future().share();
  std::chrono::steady_clock::time_point group_ended;
  std::chrono::steady_clock::time_point first_step;
  WorkQueue queue([&](db::Connection&, std::size_t) { group_ended = std::chrono::steady_clock::now(); },
                  [&](db::Connection& c) {
    const auto rows = c.query_int64("SELECT COUNT(*) FROM t");
    std::unique_lock guard(m);
    if (log.empty()) first_step = std::chrono::steady_clock::now();
    log.push_back("step, rows " + std::to_string(rows && *rows ? **rows : -1));
    const bool more = --steps_left > 0;
    if (steps_left == 1) {
      guard.unlock();
      second_step_started.set_value();
      if (second_may_finish.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "never released";
    }
    return more;
  });
  Outcomes out;
  asio::co_spawn(runner_.io, write_and_check(this, &queue, conn_, insert("a"), "a", true, &out), asio::detached);
  ASSERT_EQ(second_step_started.get_future().wait_for(60s), std::future_status::ready);
  std::promise<void> job_ran;
  asio::co_spawn(runner_.io,
                 log_in_a_job(&queue, [&] { std::lock_guard guard(m); log.push_back("job"); }, &job_ran),
                 asio::detached);
  // The job is queued once the runner has started its coroutine.
  std::promise<void> posted;
  asio::post(runner_.io, [&] { posted.set_value(); });
  ASSERT_EQ(posted.get_future().wait_for(60s), std::future_status::ready);
  release_second_step.set_value();
  ASSERT_TRUE(queue.wait_idle(30s));
  ASSERT_EQ(job_ran.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(out.wait_for(1));
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
  std::lock_guard guard(m);
  EXPECT_EQ(log, (std::vector<std::string>{"step, rows 1", "step, rows 1", "job", "step, rows 1"}));
  // The upkeep waited for the queue to stay empty for a moment first.
  EXPECT_GE(first_step - group_ended, 100ms);
}

// The upkeep follows groups of writes only, and a step that throws ends it.
TEST_F(GroupTest, IdleUpkeepNeedsAGroupAndEndsWhenAStepThrows) {
  std::atomic<int> steps{0};
  WorkQueue queue({}, [&](db::Connection&) -> bool {
    ++steps;
    throw std::runtime_error("upkeep failed");
  });
  std::promise<void> job_ran;
  asio::co_spawn(runner_.io, log_in_a_job(&queue, [] {}, &job_ran), asio::detached);
  ASSERT_EQ(job_ran.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(queue.wait_idle(30s));
  EXPECT_EQ(steps.load(), 0);
  Outcomes out;
  asio::co_spawn(runner_.io, write_and_check(this, &queue, conn_, insert("a"), "a", true, &out), asio::detached);
  ASSERT_TRUE(out.wait_for(1));
  ASSERT_TRUE(queue.wait_idle(30s));
  EXPECT_EQ(steps.load(), 1);
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
}

}  // namespace
}  // namespace velto::offline
