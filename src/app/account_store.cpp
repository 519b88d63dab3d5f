// The account store: rows of blanked records in "accounts.db", secrets in the
// credential store, merged again on reading.
#include "app/account_store.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>
#include <sqlite3.h>

#include "mail/cache_dir.hpp"
#include "records/account_json.hpp"

namespace velto::app {
namespace {

using records::AccountConfig;

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, config_json TEXT NOT NULL);";
constexpr const char* kInsert = "INSERT OR REPLACE INTO accounts (id, config_json) VALUES (?1, ?2)";
constexpr const char* kSelectAll = "SELECT config_json FROM accounts";
constexpr const char* kSelectOne = "SELECT config_json FROM accounts WHERE id = ?1";
constexpr const char* kDelete = "DELETE FROM accounts WHERE id = ?1";

// The five secret fields, in the order they are saved. Each accessor reads
// the field as "a value or nothing" and writes it back.
struct SecretField {
  const char* name;
  std::optional<std::string> (*get)(const AccountConfig&);
  void (*set)(AccountConfig&, std::optional<std::string>);
};

std::optional<std::string> opt(const std::optional<std::string>& v) { return v; }

const std::array<SecretField, 5> kSecretFields = {{
    {"password",
     [](const AccountConfig& c) { return std::optional<std::string>(c.password); },
     [](AccountConfig& c, std::optional<std::string> v) { c.password = v.value_or(std::string()); }},
    {"oauth2_token", [](const AccountConfig& c) { return opt(c.oauth2_token); },
     [](AccountConfig& c, std::optional<std::string> v) { c.oauth2_token = std::move(v); }},
    {"oauth2_refresh_token", [](const AccountConfig& c) { return opt(c.oauth2_refresh_token); },
     [](AccountConfig& c, std::optional<std::string> v) { c.oauth2_refresh_token = std::move(v); }},
    {"oauth2_client_secret", [](const AccountConfig& c) { return opt(c.oauth2_client_secret); },
     [](AccountConfig& c, std::optional<std::string> v) { c.oauth2_client_secret = std::move(v); }},
    {"smime_p12_password", [](const AccountConfig& c) { return opt(c.smime_p12_password); },
     [](AccountConfig& c, std::optional<std::string> v) { c.smime_p12_password = std::move(v); }},
}};

// "" for password, absent for the others.
AccountConfig blanked(const AccountConfig& config) {
  AccountConfig copy = records::clone_account_config(config);
  for (const auto& f : kSecretFields) f.set(copy, std::nullopt);
  return copy;
}

bool holds_inline_secret(const AccountConfig& row) {
  for (const auto& f : kSecretFields) {
    auto v = f.get(row);
    if (v && !v->empty()) return true;
  }
  return false;
}

// Reads the credential store for one load. After its first failure the store
// is not asked again during that load, so an unreachable or locked store
// costs one bounded wait, not one per field and account.
struct SecretReader {
  platform::CredentialStore& store;
  bool failed = false;

  // Fills the secrets: a non-empty entry replaces the row's value; no entry,
  // an empty one or a failing store leaves the row's value. Gives false when
  // any read failed (the store is not to be relied on).
  bool merge(AccountConfig& config) {
    for (const auto& f : kSecretFields) {
      if (failed) return false;
      auto entry = store.read(platform::CredentialSpace::account, account_secret_user(config.id, f.name));
      if (!entry) {
        failed = true;
        return false;
      }
      if (*entry && !(*entry)->empty()) f.set(config, std::move(**entry));
    }
    return true;
  }
};

// A row that still carries secrets inline has them moved into the credential
// store (and the row blanked) once the store has answered every read. A
// failure leaves the row as it is, to be tried again at the next load.
// Only a row stored under its own record's id is rewritten, so that a save
// never adds a second row for the same account.
void move_inline_secrets(db::Connection& conn, std::string_view row_text, const AccountConfig& row,
                         const AccountConfig& merged, bool store_answered, platform::CredentialStore& secrets) {
  if (!store_answered || !holds_inline_secret(row) || !is_plain_account_id(merged.id)) return;
  auto same_row = conn.prepare("SELECT 1 FROM accounts WHERE id = ?1 AND config_json = ?2");
  if (!same_row) return;
  same_row->bind(1, merged.id).bind(2, row_text);
  auto found = same_row->step();
  if (!found || !*found) return;
  (void)save_account_config(conn, merged, secrets);
}

}  // namespace

std::string account_secret_user(std::string_view account_id, std::string_view field) {
  // Field names hold no '/', so the text after the last '/' is always the field.
  return fmt::format("{}/{}", account_id, field);
}

Result<db::Connection> open_accounts_db_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create {}: {}", folder.string(), ec.message());
  auto conn = db::Connection::open(folder / kAccountsDbName, db::OpenOptions{.create = true, .busy_timeout_ms = 5000});
  if (!conn) return std::unexpected(conn.error());
  // A failing table statement surfaces in the statements that follow.
  (void)conn->exec(kCreateTable);
  return conn;
}

Result<db::Connection> open_accounts_db() { return open_accounts_db_in(mail::resolve_imap_cache_dir()); }

Result<void> save_account_config(db::Connection& conn, const AccountConfig& config,
                                 platform::CredentialStore& secrets) {
  if (!is_plain_account_id(config.id)) return fail(std::string(kInvalidAccountId));
  for (const auto& f : kSecretFields) {
    const auto user = account_secret_user(config.id, f.name);
    const auto value = f.get(config);
    if (value && !value->empty()) {
      if (auto ok = secrets.write(platform::CredentialSpace::account, user, *value); !ok) {
        return std::unexpected(ok.error().wrap("cannot keep the account's secrets"));
      }
    } else if (auto gone = secrets.erase(platform::CredentialSpace::account, user); !gone) {
      return std::unexpected(gone.error().wrap("cannot keep the account's secrets"));
    }
  }
  const std::string text = records::write_account_config_json(blanked(config));
  auto stmt = conn.prepare(kInsert);
  if (!stmt) return std::unexpected(stmt.error().wrap("cannot save the account"));
  stmt->bind(1, config.id).bind(2, text);
  if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error().wrap("cannot save the account"));
  return {};
}

Result<void> save_account_config(db::Connection& conn, const AccountConfig& config) {
  return save_account_config(conn, config, *platform::default_credential_store());
}

std::vector<AccountConfig> load_account_configs(db::Connection& conn, platform::CredentialStore& secrets) {
  std::vector<AccountConfig> out;
  // Read every row first: moving inline secrets writes to the same table.
  std::vector<std::string> texts;
  {
    auto stmt = conn.prepare(kSelectAll);
    if (!stmt) return out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (stmt->column_type(0) != SQLITE_TEXT) continue;
      texts.push_back(stmt->column_text(0));
    }
  }
  SecretReader reader{secrets};
  for (const auto& text : texts) {
    auto parsed = records::parse_account_config(text);
    if (!parsed) continue;
    AccountConfig merged = records::clone_account_config(*parsed);
    bool answered = reader.merge(merged);
    move_inline_secrets(conn, text, *parsed, merged, answered, secrets);
    out.push_back(std::move(merged));
  }
  return out;
}

std::vector<AccountConfig> load_account_configs(db::Connection& conn) {
  return load_account_configs(conn, *platform::default_credential_store());
}

std::optional<AccountConfig> load_account_config(db::Connection& conn, std::string_view id,
                                                 platform::CredentialStore& secrets) {
  std::string text;
  {
    auto stmt = conn.prepare(kSelectOne);
    if (!stmt) return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
    text = stmt->column_text(0);
  }
  auto parsed = records::parse_account_config(text);
  if (!parsed) return std::nullopt;
  AccountConfig merged = records::clone_account_config(*parsed);
  SecretReader reader{secrets};
  bool answered = reader.merge(merged);
  move_inline_secrets(conn, text, *parsed, merged, answered, secrets);
  return merged;
}

std::optional<AccountConfig> load_account_config(db::Connection& conn, std::string_view id) {
  return load_account_config(conn, id, *platform::default_credential_store());
}

Result<void> delete_account_config(db::Connection& conn, std::string_view id, platform::CredentialStore& secrets) {
  // The row and its secrets go together: the row's deletion is committed only
  // once every secret is gone, so a credential store that cannot be reached
  // leaves the account as it was (and it is restored at the next start)
  // instead of removing it with its secrets left behind.
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::immediate);
  if (!tx) return std::unexpected(tx.error().wrap("cannot remove the account"));
  auto stmt = conn.prepare(kDelete);
  if (!stmt) return std::unexpected(stmt.error().wrap("cannot remove the account"));
  stmt->bind(1, id);
  if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error().wrap("cannot remove the account"));
  // No stored account by that id: there is nothing to remove, and the
  // credential store is not asked (the caller reports an unknown account).
  if (conn.changes() == 0) return {};
  for (const auto& f : kSecretFields) {
    auto gone = secrets.erase(platform::CredentialSpace::account, account_secret_user(id, f.name));
    if (!gone) return std::unexpected(gone.error().wrap("cannot remove the account's secrets"));
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error().wrap("cannot remove the account"));
  return {};
}

Result<void> delete_account_config(db::Connection& conn, std::string_view id) {
  return delete_account_config(conn, id, *platform::default_credential_store());
}

Result<void> resave_oauth_tokens(db::Connection& conn, std::string_view account_id, std::string_view access_token,
                                 const std::optional<std::string>& refresh_token,
                                 std::optional<std::uint64_t> expires_at, platform::CredentialStore& secrets) {
  auto record = load_account_config(conn, account_id, secrets);
  if (!record) return {};
  record->oauth2_token = std::string(access_token);
  if (refresh_token) record->oauth2_refresh_token = *refresh_token;
  record->oauth2_token_expires_at = expires_at;
  return save_account_config(conn, *record, secrets);
}

Result<void> resave_oauth_tokens(std::string_view account_id, std::string_view access_token,
                                 const std::optional<std::string>& refresh_token,
                                 std::optional<std::uint64_t> expires_at) {
  auto conn = open_accounts_db();
  if (!conn) return std::unexpected(conn.error());
  return resave_oauth_tokens(*conn, account_id, access_token, refresh_token, expires_at,
                             *platform::default_credential_store());
}

}  // namespace velto::app
