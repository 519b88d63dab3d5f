// Turns at a shared connection and group commit.
//
// Every command that needs one of the current user's databases waits for its
// turn at that connection without holding a thread (connection_turn), then
// does its SQL on the blocking pool. Writes that arrive while others run are
// not committed one by one: commit_in_group queues them, and the first writer
// that finds no group running starts a drain that, turn by turn, commits
// everything queued so far in one transaction, each write inside a savepoint
// of its own. One write failing fails alone; every write learns its outcome
// only after its group committed, so an answered write is in the database.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "runtime/semaphore.hpp"

namespace velto::offline {

class SharedConnection;

// One write of a group: runs on the locked connection inside its own
// savepoint. It reads its own clock (the time of its turn), since a group may
// wait behind others.
using GroupWrite = std::move_only_function<Result<void>(db::Connection&)>;

// The most writes one group takes. Bounds how long a command that waits for
// its turn behind a backlog of writes waits: one group, not the backlog.
inline constexpr std::size_t kMaxGroupWrites = 256;

// Runs `writes` in one transaction (BEGIN IMMEDIATE ... COMMIT), each inside
// a savepoint of its own, in order. Gives one result per write:
//  - a write that failed is rolled back alone and gets its own error;
//  - the others get success only when the COMMIT succeeded, else its error;
//  - when the transaction cannot begin, or a failure ended it early (SQLite
//    rolls a transaction back by itself on some I/O and memory errors), every
//    write of the group fails: none of them is in the database.
// A write that throws counts as failed with the exception's text.
// The caller holds the connection's lock.
std::vector<Result<void>> run_group(db::Connection& conn, std::span<GroupWrite> writes);

// Waits for the connection's turn (first come, first served) and gives it
// as a permit; the turn passes on when the permit goes. The turn only orders
// the commands that ask for it: the store's own short internal uses of the
// connection lock do not, so holders still take SharedConnection::lock().
asio::awaitable<runtime::AsyncSemaphore::Permit> connection_turn(const SharedConnection& conn);

// Queues `write` for the connection's next group and waits for its outcome
// (see run_group). Never blocks the calling thread; the SQL runs on the
// blocking pool under the connection's turn and lock.
asio::awaitable<Result<void>> commit_in_group(SharedConnection conn, GroupWrite write);

// Per connection: its turn and the writes waiting for a group. Made with the
// connection; opaque outside write_queue.cpp.
struct ConnectionQueue;
std::shared_ptr<ConnectionQueue> make_connection_queue();

}  // namespace velto::offline
