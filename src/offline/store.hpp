// The offline store's ground: the offline root (set once per process), the
// per-user folders under it, the current user, and the cached shared
// connections to that user's "bodies.db" and "outbox.db".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "offline/flagged_mutex.hpp"

namespace velto::offline {

class WorkQueue;  // offline/write_queue.hpp

// The store's own texts that several commands share.
inline constexpr std::string_view kRootNotSetText = "offline root not initialised — call init first";
inline constexpr std::string_view kNoCurrentUserText =
    "offline: no current user — call offline_set_current_user first";
inline constexpr std::string_view kEmptyUsernameText = "offline: empty username";
inline constexpr std::string_view kBlankUsernameText = "offline_set_current_user: username is empty";
inline constexpr std::string_view kRootAlreadySetText = "OFFLINE_ROOT already set";

// The application identifier that names the folder inside the roaming
// application data.
inline constexpr std::string_view kAppIdentifier = "com.morvask-software.velto-offline";

// A reference-counted handle to one open SQLite connection behind its own
// flagged lock. Every holder keeps the connection open; it closes with the
// last handle, so emptying a slot never cuts off a command still using it.
class SharedConnection {
 public:
  // The connection, locked for the guard's lifetime.
  class Lock {
   public:
    db::Connection& operator*() const { return *conn_; }
    db::Connection* operator->() const { return conn_; }
    db::Connection& connection() const { return *conn_; }
    void mark_failed() { guard_.mark_failed(); }

   private:
    friend class SharedConnection;
    Lock(FlaggedMutex::Guard g, db::Connection* c) : guard_(std::move(g)), conn_(c) {}
    FlaggedMutex::Guard guard_;
    db::Connection* conn_;
  };

  SharedConnection() = default;
  explicit SharedConnection(db::Connection conn);

  // Waits for the connection's lock; "poisoned lock: another task failed
  // inside" when a former holder failed while holding it.
  Result<Lock> lock() const;
  Lock lock_ignoring_mark() const;
  bool failed() const;
  bool valid() const { return state_ != nullptr; }
  // True when both handles refer to the same open connection.
  bool same_as(const SharedConnection& other) const { return state_ == other.state_; }
  long use_count() const { return state_.use_count(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The folder name of a user: every character other than an ASCII letter,
// digit, "-", ".", "@" or "_" becomes one "_". When that changed the name, "+"
// and a short hash of the exact name are added, so that two names that clean
// to the same text keep apart ("+" never occurs in a cleaned name). Gives ""
// for an empty name.
std::string user_folder_name(std::string_view name);

// `text` without leading and trailing Unicode White_Space (UTF-8 in and out).
std::string_view trim_unicode_space(std::string_view text);

// A path as reply text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Disk figures of the store (offline_inventory).
struct Inventory {
  std::filesystem::path root;
  std::uint64_t bodies_db_bytes = 0;
  std::uint64_t outbox_db_bytes = 0;
  std::uint64_t blobs_bytes = 0;
  std::uint64_t blobs_count = 0;
  std::uint64_t total_bytes = 0;
};
std::string encode_inventory_reply(const Inventory& inv);

// The process-wide state of the offline store. One instance serves the
// program (offline_store()); tests build their own over a temporary root.
// All operations are synchronous and safe to call from several threads.
class OfflineStore {
 public:
  OfflineStore();
  ~OfflineStore();
  OfflineStore(const OfflineStore&) = delete;
  OfflineStore& operator=(const OfflineStore&) = delete;

  // Creates `root`, root/"blobs" and root/"users", then sets the root once.
  // "mkdir {root}: {}", the file system's text alone for the two subfolders,
  // or "OFFLINE_ROOT already set" (the folders stay created).
  Result<void> init_root_at(const std::filesystem::path& root);
  // The same for <roaming application data>/<identifier>/"offline";
  // "app_data_dir: {}" when the application data folder cannot be found.
  Result<void> init_root();

  // The root, or "offline root not initialised — call init first".
  Result<std::filesystem::path> root() const;
  // root/"users"/<folder name>, created when missing.
  Result<std::filesystem::path> user_dir(std::string_view name) const;
  // A copy of the current user name, or the no-current-user text.
  Result<std::string> current_user() const;

  // The current user's shared connection to "bodies.db" / "outbox.db",
  // opened (with schema set-up) on first use and cached until the user
  // changes. A cached connection whose lock was marked failed is rolled back
  // and replaced by a fresh one.
  Result<SharedConnection> open_bodies_db();
  Result<SharedConnection> open_outbox_db();

  // offline_init: sets the root when unset, then gives it.
  Result<std::filesystem::path> init_command();
  // offline_set_current_user: trims, makes the name current (emptying the
  // connection slots when it changed), opens "bodies.db", purges orphan
  // index rows when the user changed, and gives the user's folder.
  Result<std::filesystem::path> set_current_user(std::string_view username);
  // offline_clear_current_user: forgets the user and both connections.
  void clear_current_user();

  // Blob store under root/"blobs", shared by every user.
  Result<std::filesystem::path> blob_path(std::string_view key) const;
  Result<std::string> put_blob_base64(std::string_view text) const;
  Result<std::string> put_blob(std::string_view bytes) const;
  Result<std::optional<std::string>> read_blob(std::string_view key) const;
  Result<std::optional<std::string>> read_blob_base64(std::string_view key) const;
  Result<bool> delete_blob(std::string_view key) const;
  Result<bool> blob_exists(std::string_view key) const;
  // {count, bytes} of every regular file under the blob root; fails with the
  // file system's text on the first folder or entry that cannot be read.
  Result<std::pair<std::uint64_t, std::uint64_t>> blob_stats() const;

  // offline_inventory: fails only without a root.
  Result<Inventory> inventory() const;

  // The work queues of the current user's two databases: every command's
  // work with "bodies.db" (or "outbox.db") runs through its queue, one job at
  // a time, and writes queued together commit as one group
  // (offline/write_queue.hpp). They outlive user changes: a job opens the
  // connection of the user current when it runs.
  WorkQueue& bodies_queue();
  WorkQueue& outbox_queue();

 private:
  struct Impl;
  enum class Which { bodies, outbox };
  Result<SharedConnection> open_db(Which which);
  std::unique_ptr<Impl> impl_;
};

// The program's one store.
OfflineStore& offline_store();

// Start-up: sets the program store's root from the roaming application data.
Result<void> init_offline_root();

}  // namespace velto::offline
