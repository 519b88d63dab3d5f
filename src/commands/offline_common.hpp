// What the offline store's command families share: how their handlers run,
// reply builders for a store result, and the registration of a handler table.
//
// How offline handlers run. The store's work blocks (SQLite, files, waits
// for a connection's lock), so none of it runs on a runtime worker. Register
// handlers with register_handlers() from a table of Entry values:
//
//  - {"name", &fn, Needs::bodies} (or Needs::outbox): `fn` is a plain
//    function Reply(OfflineStore&, Args&), run whole as a job of that
//    database's work queue (OfflineStore::bodies_queue()): on the blocking
//    pool, one job at a time, the command waiting without holding a thread.
//    `fn` reads its arguments, takes the connection and its lock with
//    with_bodies()/with_outbox() (no other job holds it meanwhile) and builds
//    the reply. This is the form for almost every command.
//  - {"name", &fn} (Needs::nothing): `fn` runs on the blocking pool directly,
//    for work that touches no database, or only briefly through the store's
//    own locks (blobs, the root, the current user, the inventory).
//  - coroutine("name", &co): `co` is asio::awaitable<Reply>(OfflineStore&,
//    Args), for work in phases with and without the database: a put that
//    compresses or writes its blob first (on_pool, in a put_slot()) and then
//    commits its row in a group (bodies_queue().write), a read that fetches
//    its blob after its database job (bodies_queue().run, then on_pool).
//    Keep a long phase that needs no database (file scans, blob removal) out
//    of the queue's jobs: every other command of that database waits for them.
#pragma once

#include <cstdint>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "offline/store.hpp"
#include "offline/write_queue.hpp"
#include "records/offline_json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace velto::commands::offline_common {

// Unwraps an argument or returns its error from the enclosing handler.
#define VELTO_OFFLINE_ARG(var, expr)                         \
  auto var##_arg = (expr);                                   \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

// The same inside a coroutine handler.
#define VELTO_OFFLINE_CO_ARG(var, expr)                         \
  auto var##_arg = (expr);                                      \
  if (!var##_arg) co_return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

// A store result as a reply: its error, or `enc` applied to its value.
template <class T, class Encode>
dispatch::Reply encode(const Result<T>& r, Encode&& enc) {
  if (!r) return std::unexpected(r.error());
  return enc(*r);
}

inline dispatch::Reply null_reply(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return dispatch::reply_null();
}

inline dispatch::Reply bool_reply(const Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return dispatch::reply_bool(*r);
}

inline dispatch::Reply i64_reply(const Result<std::int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return records::encode_i64_reply(*r);
}

// Runs `work` on the current user's bodies connection under its lock; the
// lock is released when `work` returns, before the caller writes its reply.
template <class F>
auto with_bodies(offline::OfflineStore& store, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto conn = store.open_bodies_db();
  if (!conn) return std::unexpected(conn.error());
  auto lock = conn->lock();
  if (!lock) return std::unexpected(lock.error());
  return work(lock->connection());
}

// The same for a command that takes the lock more than once: the caller
// keeps the connection and runs each lock period through here.
template <class F>
auto locked(const offline::SharedConnection& conn, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto lock = conn.lock();
  if (!lock) return std::unexpected(lock.error());
  return work(lock->connection());
}

// Runs `work` with the outbox connection; the outbox functions take its lock.
template <class F>
auto with_outbox(offline::OfflineStore& store, F&& work) -> std::invoke_result_t<F, offline::SharedConnection&> {
  auto conn = store.open_outbox_db();
  if (!conn) return std::unexpected(conn.error());
  return work(*conn);
}

// Runs `job` (a callable returning T) on the blocking pool; Result<T>, or the
// pool's own error. Build the job in a named local (GCC 12 coroutine rule).
template <class F>
asio::awaitable<runtime::RunResultT<F>> on_pool(F job) {
  return runtime::run_blocking(std::move(job));
}

// A slot for the CPU and blob-file work of a put (compression, index texts,
// decoding, hashing, writing the blob). Bounded by the number of cores, so a
// backlog of puts never fills the blocking pool's queue ahead of other
// commands' jobs.
inline runtime::AsyncSemaphore& put_slots() {
  static runtime::AsyncSemaphore slots([] {
    const unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? std::size_t{2} : std::size_t{n};
  }());
  return slots;
}
inline asio::awaitable<runtime::AsyncSemaphore::Permit> put_slot() { return put_slots().acquire(); }

// Which of the current user's databases a plain handler works on.
enum class Needs { nothing, bodies, outbox };

using Handler = dispatch::Reply (*)(offline::OfflineStore&, dispatch::Args&);
using CoHandler = asio::awaitable<dispatch::Reply> (*)(offline::OfflineStore&, dispatch::Args);

struct Entry {
  const char* name;
  Handler handler = nullptr;
  Needs needs = Needs::nothing;
  CoHandler coroutine = nullptr;
};

constexpr Entry coroutine(const char* name, CoHandler co) { return Entry{name, nullptr, Needs::nothing, co}; }

namespace detail {

inline auto handler_job(offline::OfflineStore* store, Handler handler, dispatch::Args args) {
  return [store, handler, args = std::move(args)]() mutable -> dispatch::Reply { return handler(*store, args); };
}

// A plain handler's road: its database's work queue, or the pool directly.
inline asio::awaitable<dispatch::Reply> run_plain(offline::OfflineStore* store, Handler handler, Needs needs,
                                                  dispatch::Args args) {
  auto job = handler_job(store, handler, std::move(args));
  if (needs == Needs::nothing) return runtime::run_blocking(std::move(job));
  offline::WorkQueue& queue = needs == Needs::bodies ? store->bodies_queue() : store->outbox_queue();
  return queue.run(std::move(job));
}

}  // namespace detail

// Registers every entry over `store`; stops at the first refusal.
inline Result<void> register_handlers(dispatch::Dispatcher& dispatcher, offline::OfflineStore& store,
                                      std::span<const Entry> entries) {
  for (const Entry& e : entries) {
    offline::OfflineStore* s = &store;
    Result<void> ok;
    if (!e.coroutine && !e.handler) return fail("command {} registered without a handler", e.name);
    if (e.coroutine) {
      CoHandler co = e.coroutine;
      ok = dispatcher.register_async(e.name, [s, co](dispatch::Args args) { return co(*s, std::move(args)); });
    } else {
      Handler h = e.handler;
      Needs needs = e.needs;
      ok = dispatcher.register_async(
          e.name, [s, h, needs](dispatch::Args args) { return detail::run_plain(s, h, needs, std::move(args)); });
    }
    if (!ok) return ok;
  }
  return {};
}

}  // namespace velto::commands::offline_common
