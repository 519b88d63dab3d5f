// The offline root, the current user and the two cached connection slots.
// Lock order where locks nest (only in set_current_user): the user lock, then
// the bodies slot, then the outbox slot. The connection openers release the
// user lock before they take a slot lock, so no cycle arises.
#include "offline/store.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <openssl/crypto.h>

#include "base/utf8.hpp"
#include "offline/blob_store.hpp"
#include "offline/bodies_schema.hpp"
#include "offline/body_fts.hpp"
#include "offline/outbox.hpp"
#include "offline/wal_checkpoint.hpp"
#include "offline/write_queue.hpp"
#include "platform/known_folders.hpp"
#include "records/json_text.hpp"

namespace velto::offline {
namespace fs = std::filesystem;

// ---- SharedConnection ------------------------------------------------------

struct SharedConnection::State {
  State(db::Connection c, std::shared_ptr<void> k) : keep(std::move(k)), conn(std::move(c)) {}
  std::shared_ptr<void> keep;  // declared first: destroyed after the connection
  FlaggedMutex mutex;
  db::Connection conn;
};

SharedConnection::SharedConnection(db::Connection conn, std::shared_ptr<void> keep)
    : state_(std::make_shared<State>(std::move(conn), std::move(keep))) {}

Result<SharedConnection::Lock> SharedConnection::lock() const {
  auto g = state_->mutex.lock();
  if (!g) return std::unexpected(g.error());
  return Lock(std::move(*g), &state_->conn);
}

SharedConnection::Lock SharedConnection::lock_ignoring_mark() const {
  return Lock(state_->mutex.lock_ignoring_mark(), &state_->conn);
}

bool SharedConnection::failed() const { return state_ && state_->mutex.failed(); }

// ---- names and texts -------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte counts as one character
// of its own (U+FFFD), so every byte is consumed exactly once.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_folder_char(char32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' ||
         cp == '.' || cp == '@' || cp == '_';
}

bool only_dots(std::string_view s) { return s.find_first_not_of('.') == std::string_view::npos; }

// SQLite's text for a file it cannot open names neither the file nor the
// cause; the user needs both to repair the store.
Error open_failure(const fs::path& file, const Error& error) {
  std::string reason;
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (!ec && fs::is_directory(st)) {
    reason = std::error_code(EISDIR, std::generic_category()).message();
  } else if (!ec && fs::exists(st)) {
    if (::access(file.c_str(), R_OK | W_OK) != 0) reason = std::error_code(errno, std::generic_category()).message();
  } else if (::access(file.parent_path().c_str(), W_OK | X_OK) != 0) {
    reason = std::error_code(errno, std::generic_category()).message();
  }
  if (reason.empty()) return Error(fmt::format("open {}: {}", path_text(file), error.message));
  return Error(fmt::format("open {}: {} ({})", path_text(file), error.message, reason));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  // Walk forward once more, remembering where the last non-space character ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t cp = decode_at(text, i);
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string user_folder_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = decode_at(name, i);
    out.push_back(is_folder_char(cp) ? static_cast<char>(cp) : '_');
  }
  // Names that clean to the same text must not share files: a short hash of
  // the exact name keeps them apart.
  if (out != name) {
    out.push_back('+');
    out.append(sha256_hex(name), 0, 12);
  }
  return out;
}

std::string path_text(const fs::path& p) { return utf8::to_lossy(p.native()); }

std::string encode_inventory_reply(const Inventory& inv) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_object();
  w.member_string("root", path_text(inv.root));
  w.member_unsigned("bodies_db_bytes", inv.bodies_db_bytes);
  w.member_unsigned("outbox_db_bytes", inv.outbox_db_bytes);
  w.member_unsigned("blobs_bytes", inv.blobs_bytes);
  w.member_unsigned("blobs_count", inv.blobs_count);
  w.member_unsigned("total_bytes", inv.total_bytes);
  w.end_object();
  return out;
}

// ---- OfflineStore ----------------------------------------------------------

struct ConnSlot {
  std::string user;  // the name the connection was opened for
  SharedConnection conn;
};

struct OfflineStore::Impl {
  mutable std::mutex root_mutex;
  std::optional<fs::path> root;  // set once, never changed afterwards

  mutable FlaggedMutex user_mutex;
  std::optional<std::string> user;

  FlaggedMutex bodies_mutex;
  std::optional<ConnSlot> bodies;

  FlaggedMutex outbox_mutex;
  std::optional<ConnSlot> outbox;

  WorkQueue bodies_queue{&fts_merge_after_puts, &fts_merge_when_idle};
  WorkQueue outbox_queue;
};

OfflineStore::OfflineStore() : impl_(std::make_unique<Impl>()) {
  // Blob keys are hashed on blocking-pool threads. The crypto library sets
  // itself up on first use, keeping per-thread state on the thread that does
  // it; doing it here, where the store is made (start-up), keeps that state
  // off pool threads that may still be alive when the process ends.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  (void)sha256_hex("");
}
OfflineStore::~OfflineStore() = default;

Result<void> OfflineStore::init_root_at(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("mkdir {}: {}", path_text(root), ec.message());
  fs::create_directories(root / "blobs", ec);
  if (ec) return fail(ec.message());
  fs::create_directories(root / "users", ec);
  if (ec) return fail(ec.message());
  {
    std::lock_guard lock(impl_->root_mutex);
    if (impl_->root) return fail(std::string(kRootAlreadySetText));
    impl_->root = root;
  }
  // Blob writes that an earlier run started and never finished (it was
  // killed) are dropped before this run writes any.
  const BlobStore blobs(root / "blobs");
  fs::create_directories(blobs.staging_dir(), ec);  // a put makes it again if this fails
  (void)blobs.sweep_staging();
  return {};
}

Result<void> OfflineStore::init_root() {
  auto data = platform::roaming_app_data();
  if (!data) return std::unexpected(data.error().wrap("app_data_dir"));
  return init_root_at(*data / kAppIdentifier / "offline");
}

Result<fs::path> OfflineStore::root() const {
  std::lock_guard lock(impl_->root_mutex);
  if (!impl_->root) return fail(std::string(kRootNotSetText));
  return *impl_->root;
}

Result<fs::path> OfflineStore::user_dir(std::string_view name) const {
  std::string folder = user_folder_name(name);
  if (folder.empty() || only_dots(folder)) return fail(std::string(kEmptyUsernameText));
  auto root = this->root();
  if (!root) return root;
  fs::path dir = *root / "users" / folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir {}: {}", path_text(dir), ec.message());
  return dir;
}

Result<std::string> OfflineStore::current_user() const {
  auto g = impl_->user_mutex.lock();
  if (!g) return std::unexpected(g.error());
  if (!impl_->user) return fail(std::string(kNoCurrentUserText));
  return *impl_->user;
}

Result<SharedConnection> OfflineStore::open_bodies_db() { return open_db(Which::bodies); }
WorkQueue& OfflineStore::bodies_queue() { return impl_->bodies_queue; }
WorkQueue& OfflineStore::outbox_queue() { return impl_->outbox_queue; }
Result<SharedConnection> OfflineStore::open_outbox_db() { return open_db(Which::outbox); }

Result<SharedConnection> OfflineStore::open_db(Which which) {
  auto user = current_user();  // the user lock is released again here
  if (!user) return std::unexpected(user.error());

  FlaggedMutex& slot_mutex = which == Which::bodies ? impl_->bodies_mutex : impl_->outbox_mutex;
  std::optional<ConnSlot>& slot = which == Which::bodies ? impl_->bodies : impl_->outbox;
  // Held across the whole open, so two first uses at once open the file once.
  auto g = slot_mutex.lock();
  if (!g) return std::unexpected(g.error());

  if (slot && slot->user == *user) {
    if (!slot->conn.failed()) return slot->conn;
    // A holder failed inside this connection's lock. Rather than leave the
    // user's store unusable until the user changes, undo whatever it left
    // open and replace the connection; holders of the old handle keep getting
    // the failure text for their lock.
    auto old = slot->conn.lock_ignoring_mark();
    if (old->in_transaction()) (void)old->exec("ROLLBACK");
  }

  auto dir = user_dir(*user);
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / (which == Which::bodies ? "bodies.db" : "outbox.db");
  auto conn = db::Connection::open(file, db::OpenOptions{.create = true, .read_only = false, .busy_timeout_ms = 5000});
  if (!conn) return std::unexpected(open_failure(file, conn.error()));
  auto setup = which == Which::bodies ? setup_bodies_schema(*conn) : setup_outbox_schema(*conn);
  if (!setup) return std::unexpected(setup.error());

  // The bodies database takes its writes in large groups; its log is copied
  // back into the file on the pool rather than by the committing writer.
  std::shared_ptr<void> keep;
  if (which == Which::bodies) keep = WalCheckpointer::install(*conn, file);
  SharedConnection shared(std::move(*conn), std::move(keep));
  slot = ConnSlot{*user, shared};
  return shared;
}

Result<fs::path> OfflineStore::init_command() {
  bool set = false;
  {
    std::lock_guard lock(impl_->root_mutex);
    set = impl_->root.has_value();
  }
  if (!set) {
    // A second caller racing here gets "OFFLINE_ROOT already set" only when
    // the root really was set meanwhile; the root is then there to give.
    auto r = init_root();
    if (!r) {
      auto root = this->root();
      if (!root || r.error().message != kRootAlreadySetText) return std::unexpected(r.error());
    }
  }
  return root();
}

Result<fs::path> OfflineStore::set_current_user(std::string_view username) {
  std::string name(trim_unicode_space(username));
  if (name.empty()) return fail(std::string(kBlankUsernameText));

  bool changed = false;
  {
    auto user_lock = impl_->user_mutex.lock();
    if (!user_lock) return std::unexpected(user_lock.error());
    if (!impl_->user || *impl_->user != name) {
      impl_->user = name;
      // A failed mark on a slot lock leaves that slot as it is.
      if (auto g = impl_->bodies_mutex.lock(); g) impl_->bodies.reset();
      if (auto g = impl_->outbox_mutex.lock(); g) impl_->outbox.reset();
      changed = true;
    }
  }

  auto conn = open_bodies_db();
  if (!conn) return std::unexpected(conn.error());

  if (changed) {
    // Index rows whose message has no body row are left behind by wipes and
    // crashes; a new user session starts without them.
    if (auto lock = conn->lock(); lock) {
      auto st = lock->connection().prepare(
          "DELETE FROM bodies_fts WHERE (account_id, folder, uid) NOT IN (SELECT account_id, folder, uid FROM "
          "bodies)");
      if (st && st->run()) {
        int n = lock->connection().changes();
        if (n > 0) fmt::print(stderr, "[offline_set_current_user] purged {} orphan bodies_fts rows for {}\n", n, name);
      }
    }
  }
  return user_dir(name);
}

void OfflineStore::clear_current_user() {
  // One lock after another, never nested; a failed mark leaves that slot.
  if (auto g = impl_->user_mutex.lock(); g) impl_->user.reset();
  std::optional<ConnSlot> dropped_bodies;
  std::optional<ConnSlot> dropped_outbox;
  if (auto g = impl_->bodies_mutex.lock(); g) dropped_bodies = std::exchange(impl_->bodies, std::nullopt);
  if (auto g = impl_->outbox_mutex.lock(); g) dropped_outbox = std::exchange(impl_->outbox, std::nullopt);
  // The slot references go here, outside the locks; the connections close
  // with their last holder.
}

// ---- blobs and inventory ---------------------------------------------------

namespace {
Result<BlobStore> blob_store_of(const OfflineStore& store) {
  auto root = store.root();
  if (!root) return std::unexpected(root.error());
  return BlobStore(*root / "blobs");
}
}  // namespace

Result<fs::path> OfflineStore::blob_path(std::string_view key) const {
  // The key is checked before the root, as its error names the key.
  if (!is_blob_key(key)) return fail("invalid sha256: {}", key);
  auto blobs = blob_store_of(*this);
  if (!blobs) return std::unexpected(blobs.error());
  return blobs->path_of(key);
}

Result<std::string> OfflineStore::put_blob_base64(std::string_view text) const {
  auto blobs = blob_store_of(*this);
  if (!blobs) return std::unexpected(blobs.error());
  return blobs->put_base64(text);
}

Result<std::string> OfflineStore::put_blob(std::string_view bytes) const {
  auto blobs = blob_store_of(*this);
  if (!blobs) return std::unexpected(blobs.error());
  return blobs->put(bytes);
}

Result<std::optional<std::string>> OfflineStore::read_blob(std::string_view key) const {
  if (!is_blob_key(key)) return fail("invalid sha256: {}", key);
  auto blobs = blob_store_of(*this);
  if (!blobs) return std::unexpected(blobs.error());
  return blobs->read(key);
}

Result<std::optional<std::string>> OfflineStore::read_blob_base64(std::string_view key) const {
  if (!is_blob_key(key)) return fail("invalid sha256: {}", key);
  auto blobs = blob_store_of(*this);
  if (!blobs) return std::unexpected(blobs.error());
  return blobs->read_base64(key);
}

Result<bool> OfflineStore::delete_blob(std::string_view key) const {
  if (!is_blob_key(key)) return fail("invalid sha256: {}", key);
  auto blobs = blob_store_of(*this);
  if (!blobs) return std::unexpected(blobs.error());
  return blobs->remove(key);
}

Result<bool> OfflineStore::blob_exists(std::string_view key) const {
  // The key is checked before the root, as its error names the key.
  if (!is_blob_key(key)) return fail("invalid sha256: {}", key);
  auto blobs = blob_store_of(*this);
  if (!blobs) return std::unexpected(blobs.error());
  return blobs->exists(key);
}

Result<std::pair<std::uint64_t, std::uint64_t>> OfflineStore::blob_stats() const {
  auto root = this->root();
  if (!root) return std::unexpected(root.error());
  auto total = walk_blob_tree(*root / "blobs");
  if (!total) return std::unexpected(total.error());
  return std::pair{total->count, total->bytes};
}

Result<Inventory> OfflineStore::inventory() const {
  auto root = this->root();
  if (!root) return std::unexpected(root.error());
  Inventory inv;
  inv.root = *root;

  std::optional<std::string> user;
  if (auto g = impl_->user_mutex.lock(); g) user = impl_->user;
  if (user) {
    if (auto dir = user_dir(*user); dir) {
      auto size_of = [](const fs::path& p) -> std::uint64_t {
        std::error_code ec;
        std::uintmax_t n = fs::file_size(p, ec);  // follows links
        return ec ? 0 : n;
      };
      for (const char* name : {"bodies.db", "bodies.db-wal", "bodies.db-shm"}) inv.bodies_db_bytes += size_of(*dir / name);
      for (const char* name : {"outbox.db", "outbox.db-wal", "outbox.db-shm"}) inv.outbox_db_bytes += size_of(*dir / name);
    }
  }
  TreeSize blobs = walk_dir_size(*root / "blobs");
  inv.blobs_bytes = blobs.bytes;
  inv.blobs_count = blobs.count;
  inv.total_bytes = inv.bodies_db_bytes + inv.outbox_db_bytes + inv.blobs_bytes;
  return inv;
}

// ---- the program's store ---------------------------------------------------

OfflineStore& offline_store() {
  static OfflineStore store;
  return store;
}

Result<void> init_offline_root() { return offline_store().init_root(); }

}  // namespace velto::offline
