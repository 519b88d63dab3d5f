// Checkpoints of a database's write-ahead log, copied back into the database
// file on the blocking pool by a connection of their own, instead of by the
// writing connection at the end of a commit.
//
// By default SQLite's writer copies the log into the file itself once the log
// holds 1,000 pages, inside the commit that crossed the mark. A database
// whose writes are committed one group after another by one thread (the work
// queue's drain) then spends about a fifth of that thread's time copying
// pages, and every write waiting for the next group waits for that too. The
// copy does not need the write lock: another connection can do it while the
// writer goes on. So the writer only asks for a copy, and a pool job does it.
//
// A copy running beside the writer cannot always finish the log: the writer
// keeps adding pages, and the log only starts again from its beginning once
// every page in it has been copied. So when the log reaches `writer_pages`
// the writer copies what is left itself, as SQLite would, and the log starts
// again at the next transaction; that bounds the log's size. Durability is
// unchanged: a checkpoint only copies pages that are already committed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "db/sqlite.hpp"

namespace velto::offline {

struct WalCheckpointLimits {
  // Log pages after a commit at which a copy is asked of the pool (SQLite's
  // own automatic checkpoint starts at this size).
  int pool_pages = 1000;
  // Log pages after a commit at which the writer copies the rest itself.
  int writer_pages = 3000;
};

class WalCheckpointer {
 public:
  // Takes over the automatic checkpoint of `writer`, the one connection that
  // writes `file` in this process. The returned object must outlive `writer`
  // (close the connection first); a copy still running then finishes on its
  // own.
  static std::shared_ptr<WalCheckpointer> install(db::Connection& writer, std::filesystem::path file,
                                                  WalCheckpointLimits limits = {});

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Blocks until no copy runs on the pool or `limit` passes; true when none
  // runs.
  bool wait_idle(std::chrono::milliseconds limit) const;

  // Copies by the pool so far that found pages in the log and left all of
  // them copied.
  long pool_copies() const;

  struct State;

 private:
  explicit WalCheckpointer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velto::offline
