// The IMAP session pool: per key (the account id) a set of logged-in sessions,
// at most `max_sessions` in use at once, up to three kept idle for reuse
// (newest first), aged ones checked with NOOP, idle ones kept alive by a sweep.
// Also the one routine that opens a session (TCP, TLS from the first byte,
// LOGIN, RFC 3501 section 6.2.3).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "runtime/semaphore.hpp"

namespace velto::imap {
class Session;
}

namespace velto::mail {

inline constexpr std::size_t kDefaultMaxSessions = 3;
// release_session keeps at most this many idle sessions.
inline constexpr std::size_t kMaxIdleSessions = 3;

inline constexpr std::string_view kPoolConnectTimedOut = "IMAP pool connect timed out";
inline constexpr std::string_view kPoolSemaphoreClosed = "IMAP pool semaphore closed";

// A pool's connection parameters; the password stays in memory only.
struct ImapServerParams {
  std::optional<std::size_t> max_sessions;  // none: kDefaultMaxSessions
  std::string host;                         // also the name the certificate must match
  std::string username;
  std::string password;
  std::uint16_t port = 993;
};

struct IdleSession {
  std::unique_ptr<imap::Session> session;
  std::chrono::steady_clock::time_point returned_at;
  std::uint64_t id = 0;  // lets a keep-alive sweep tell the entries it has visited
};

class ImapPool;

// One session taken out of a pool. It holds one of the pool's permits for its
// whole life; dropping it runs release_session on every path.
class PoolGuard {
 public:
  PoolGuard(std::unique_ptr<imap::Session> session, std::weak_ptr<ImapPool> pool,
            runtime::AsyncSemaphore::Permit permit);
  PoolGuard(PoolGuard&&) noexcept;
  PoolGuard& operator=(PoolGuard&&) = delete;
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
  ~PoolGuard();

  imap::Session& session() { return *session_; }
  // Cleared by the operation runner when it abandons the session: release
  // then closes it instead of returning it.
  bool reusable = true;

 private:
  friend void release_session(PoolGuard& guard);
  std::unique_ptr<imap::Session> session_;
  std::weak_ptr<ImapPool> pool_;
  runtime::AsyncSemaphore::Permit permit_;
};

class ImapPool {
 public:
  ImapPool(std::string key, ImapServerParams params);

  const std::string& key() const { return key_; }
  const ImapServerParams& params() const { return params_; }
  runtime::AsyncSemaphore& permits() { return *permits_; }
  // Sessions idle right now.
  std::size_t idle_count() const;
  // True once retire_pool took the pool out of the registry: sessions released
  // to it are closed.
  bool retired() const;

  // Moves every idle session's return time back by `d`, as if it had been idle
  // that much longer (tests of the age check, without waiting).
  void age_idle_sessions(std::chrono::steady_clock::duration d);

 private:
  friend asio::awaitable<Result<PoolGuard>> checkout_session(std::shared_ptr<ImapPool> pool);
  friend void release_session(PoolGuard& guard);
  friend asio::awaitable<void> keepalive_sweep(std::shared_ptr<ImapPool> pool);
  friend asio::awaitable<void> retire_pool(std::string key);

  std::optional<IdleSession> take_newest();
  std::optional<IdleSession> take_unvisited(const std::vector<std::uint64_t>& ids);
  // Appends as the newest entry; with `bounded`, only while fewer than
  // kMaxIdleSessions are idle. Gives the session back when it was not kept.
  std::unique_ptr<imap::Session> put_back(std::unique_ptr<imap::Session> session, bool bounded);
  std::vector<std::unique_ptr<imap::Session>> take_all();

  const std::string key_;
  const ImapServerParams params_;
  std::shared_ptr<runtime::AsyncSemaphore> permits_;
  mutable std::mutex idle_lock_;  // held only to take or append one entry, never across a wait
  std::vector<IdleSession> idle_;  // oldest first, newest last
  std::uint64_t next_id_ = 0;
  bool retired_ = false;
};

// The registry's pool for `key`, created from `params` (and its keep-alive
// task started on the global runtime) on a miss; on a hit the parameters are
// discarded.
asio::awaitable<std::shared_ptr<ImapPool>> get_or_create_pool(std::string key, ImapServerParams params);

// Takes the pool for `key` out of the registry (a later checkout builds a fresh
// pool from the parameters it brings), logs out and closes its idle sessions;
// sessions still in use are closed when they are released. Called when an
// account's settings change or the account goes away.
asio::awaitable<void> retire_pool(std::string key);

// Waits for a permit (arrival order, no time limit), then hands out the newest
// idle session (NOOP-checked first when idle for imap_idle_reuse_check or
// longer; one that fails is closed and the next tried) or opens a new one
// bounded by imap_connect. Errors: the connect texts unchanged,
// "IMAP pool connect timed out", "IMAP pool semaphore closed".
asio::awaitable<Result<PoolGuard>> checkout_session(std::shared_ptr<ImapPool> pool);

// Returns the session to the idle list (only when reusable, not broken, the
// pool alive and not retired, and fewer than three idle) or closes it; then
// gives the permit back. Runs from ~PoolGuard; safe on any thread.
void release_session(PoolGuard& guard);

// TCP to host:port (each resolved address in turn), TLS with SNI and
// certificate and host-name checks, then LOGIN. No time limit of its own.
// Errors: "IMAP connect: {}", "IMAP TLS: {}", "IMAP login: {}".
asio::awaitable<Result<std::unique_ptr<imap::Session>>> connect_session(ImapServerParams params);

// The outcome of a connect attempt under a time limit.
struct BoundedConnect {
  enum class Outcome { connected, failed, timed_out };
  Outcome outcome = Outcome::failed;
  std::unique_ptr<imap::Session> session;  // connected
  std::string error;                       // failed: the connect_session text
};

// One connect_session bounded by `limit` (the partly opened connection is
// dropped when the time runs out). An attempt that completes as the deadline
// passes counts as completed.
asio::awaitable<BoundedConnect> limit_connect_time(std::chrono::steady_clock::duration limit,
                                                   ImapServerParams params);

// One keep-alive pass over the sessions idle when it starts: each is taken out
// under a permit that is free right now (none free ends the pass), NOOPed
// under imap_noop and put back as newest, or closed when the NOOP fails.
asio::awaitable<void> keepalive_sweep(std::shared_ptr<ImapPool> pool);

}  // namespace velto::mail
