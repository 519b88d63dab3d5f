/*
 * Wraps SQLite handles in owning objects and turns result codes into error text. A connection is
 * opened first, compiles statements either for the caller or for its own cache keyed by SQL text,
 * and releases that cache before its handle. A statement is bound, stepped and read; a failed bind
 * is held back and surfaces at the next step, which lets binds be chained. Transactions run as
 * plain SQL on a borrowed connection, which must therefore stay in place and outlive them.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace velto::db {

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_), owned_(o.owned_), bind_error_(std::move(o.bind_error_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this check, a self-move would finalize the very statement it is meant to keep.
  if (this != &o) {
    if (owned_ && stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
    owned_ = o.owned_;
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::note_bind(int rc) {
  // Only the first failure is kept, since later binds in a chain would hide the cause. The message
  // is read at once because the next SQLite call on the connection may replace it.
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob is still a blob, not NULL.
  if (bytes.empty()) {
    // An empty view may carry a null data pointer, which sqlite3_bind_blob64 would bind as NULL.
    note_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  } else {
    note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
  return *this;
}
Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before the reset, because the text belongs to the connection and may change with
  // further calls.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  return fail(std::move(msg));
}

// A finished statement is not reset here, so reset() must come before new values are bound.
Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings; without this, a parameter left unbound would reuse the
  // previous run's value.
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int Statement::column_type(int c) const { return sqlite3_column_type(stmt_, c); }
std::int64_t Statement::column_int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::column_double(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Statement::column_text(int c) const {
  // The text is fetched before its length because the fetch may convert the value: an integer 42
  // becomes "42", length 2. NULL reads as an empty string, so is_null() tells the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::string Statement::column_blob(int c) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// ---- Connection ------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  // SQLite does no locking for this connection, so only one thread may use it at a time.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still hand back a handle that must be closed; closing null does nothing.
    sqlite3_close_v2(db);
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection conn(db);
  conn.set_busy_timeout(options.busy_timeout_ms);
  return conn;
}

Result<Connection> Connection::open_memory() { return open(":memory:"); }

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();  // statements are finalized before the connection goes
  // If a statement from prepare() is still alive, SQLite defers freeing the handle until that
  // statement is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  // SQL holding only spaces or comments compiles without error but gives no statement.
  if (!stmt) return fail("empty statement");
  return Statement(stmt, db_, true);
}

Result<Statement*> Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // Asking for the same SQL again returns the same object, so this ends any iteration still
    // running on it.
    it->second->reset();
    return it->second.get();
  }
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  // Held on the heap so the returned pointer survives rehashing of the map and a move of the
  // connection.
  auto owned = std::make_unique<Statement>(std::move(*st));
  Statement* p = owned.get();
  cache_.emplace(sql, std::move(owned));
  return p;
}

Result<std::optional<std::int64_t>> Connection::query_int64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // No row and a NULL value give the same empty result: max(id) over an empty table yields one row
  // holding NULL.
  if (!*row || st->is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{st->column_int64(0)};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  // IMMEDIATE claims the write lock up front, so a competing writer shows up here and not midway
  // through the work.
  const char* sql = kind == Kind::immediate ? "BEGIN IMMEDIATE" : kind == Kind::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  if (auto r = conn.exec(sql); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!conn_) return fail("transaction already finished");
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A COMMIT refused as busy leaves the transaction open, so it is rolled back; r already holds
    // the COMMIT error.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  // A failed statement may already have ended the transaction.
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  // Cleared whatever ROLLBACK returned, so the destructor does nothing more and a later commit()
  // reports a finished transaction.
  conn_ = nullptr;
}

}  // namespace velto::db
