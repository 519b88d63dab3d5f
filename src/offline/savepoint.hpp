// A named SQLite savepoint that rolls back unless released. Unlike BEGIN, a
// savepoint nests: the same write works on its own (where it is the whole
// transaction) and inside a group commit (where it undoes only itself).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace velto::offline {

class Savepoint {
 public:
  // `name` must be a plain SQL identifier chosen by the code, never input.
  static Result<Savepoint> begin(db::Connection& conn, std::string_view name) {
    std::string n(name);
    if (auto r = run(conn, "SAVEPOINT " + n); !r) return std::unexpected(r.error());
    return Savepoint(conn, std::move(n));
  }
  Savepoint(Savepoint&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), name_(std::move(o.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint() { rollback(); }

  Result<void> release() {
    if (!conn_) return fail("savepoint already finished");
    auto r = run(*conn_, "RELEASE " + name_);
    if (r) conn_ = nullptr;
    return r;
  }

  // Undoes everything since the savepoint and forgets it. A failure that
  // already ended the whole transaction (SQLite rolls back on some I/O and
  // memory errors) leaves nothing to undo.
  void rollback() {
    if (!conn_) return;
    if (conn_->in_transaction()) {
      (void)run(*conn_, "ROLLBACK TO " + name_);
      (void)run(*conn_, "RELEASE " + name_);
    }
    conn_ = nullptr;
  }

 private:
  // Savepoints are taken for every write of a group: their statements come
  // from the connection's cache rather than being prepared each time.
  static Result<void> run(db::Connection& conn, const std::string& sql) {
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(st.error());
    return (*st)->run();
  }

  Savepoint(db::Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  db::Connection* conn_;
  std::string name_;
};

}  // namespace velto::offline
