// The write-ahead log's copies on the blocking pool, asked for by the writer's
// commit hook.
#include "offline/wal_checkpoint.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"

namespace velto::offline {

struct WalCheckpointer::State : std::enable_shared_from_this<State> {
  std::filesystem::path file;
  WalCheckpointLimits limits;
  mutable std::mutex mutex;  // guards the members below
  bool running = false;      // a pool job copies, or is queued to
  bool again = false;        // asked for while it ran: it copies once more
  long copies = 0;
  mutable std::condition_variable idle;  // running became false

  // One pass: a connection of its own, opened and closed around the copy, so
  // no file stays open after the writer is gone. PASSIVE copies what it can
  // without waiting for anyone; a failure leaves the pages in the log, where
  // the writer's own copy at `writer_pages` takes them.
  // True when it found pages in the log and every one of them is now in the
  // file.
  bool copy_once() {
    auto conn = db::Connection::open(file, db::OpenOptions{.create = false, .read_only = false, .busy_timeout_ms = 0});
    if (!conn) return false;
    // A connection learns that the file uses a log only when it first reads;
    // before that a checkpoint does nothing.
    if (!conn->exec("PRAGMA schema_version")) return false;
    int log = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(conn->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    return rc == SQLITE_OK && log > 0 && copied == log;
  }

  void run() {
    for (;;) {
      const bool whole = copy_once();
      std::lock_guard guard(mutex);
      if (whole) ++copies;
      if (again) {
        again = false;
        continue;
      }
      running = false;
      idle.notify_all();
      return;
    }
  }

  bool wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, limit, [&] { return !running; });
  }

  void ask() {
    {
      std::lock_guard guard(mutex);
      if (running) {
        again = true;
        return;
      }
      running = true;
    }
    if (runtime::global_runtime().blocking().submit([self = shared_from_this()] { self->run(); })) return;
    // The pool is shutting down: the writer's own copy keeps the log bounded.
    std::lock_guard guard(mutex);
    running = false;
    idle.notify_all();
  }
};

namespace {

// How long the writer waits for a copy running on the pool before it copies
// itself; a copy takes milliseconds, so this is only reached when the pool
// cannot run it, and then the writer's copy may find the log busy and leave
// it for the next commit.
constexpr std::chrono::seconds kWriterWaitsForPool{2};

// Runs on the writer's thread after each commit, with the log's page count.
int on_commit(void* context, sqlite3* db, const char* schema, int pages) {
  auto* state = static_cast<WalCheckpointer::State*>(context);
  if (pages >= state->limits.writer_pages) {
    // Only one checkpoint runs at a time: one still running on the pool would
    // make this one give up at once and leave the log to grow. It has copied
    // most of the log by now; what is left is quick.
    (void)state->wait_idle(kWriterWaitsForPool);
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= state->limits.pool_pages) {
    state->ask();
  }
  return SQLITE_OK;
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::shared_ptr<State> state) : state_(std::move(state)) {}

WalCheckpointer::~WalCheckpointer() = default;

std::shared_ptr<WalCheckpointer> WalCheckpointer::install(db::Connection& writer, std::filesystem::path file,
                                                          WalCheckpointLimits limits) {
  auto state = std::make_shared<State>();
  state->file = std::move(file);
  state->limits = limits;
  sqlite3_wal_hook(writer.raw(), &on_commit, state.get());
  return std::shared_ptr<WalCheckpointer>(new WalCheckpointer(std::move(state)));
}

bool WalCheckpointer::wait_idle(std::chrono::milliseconds limit) const { return state_->wait_idle(limit); }

long WalCheckpointer::pool_copies() const {
  std::lock_guard guard(state_->mutex);
  return state_->copies;
}

}  // namespace velto::offline
