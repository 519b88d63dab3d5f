// The account store "accounts.db": one row per account holding its record as
// JSON text with the secrets blanked; the secrets live in the credential store.
// Every use opens its own connection; all calls block (SQLite, Secret Service).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/account_id.hpp"
#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "platform/credential_store.hpp"
#include "records/account.hpp"

namespace velto::app {

inline constexpr std::string_view kAccountsDbName = "accounts.db";
inline constexpr std::string_view kInvalidAccountId = "invalid account id";

// An account id names files (its cache database, "{id}.db", beside the store),
// so only a plain file-name token is accepted (see base/account_id.hpp).
using velto::is_plain_account_id;

// The credential-store user name of one secret field of an account, in the
// store's account space (apart from every key the front-end can choose).
std::string account_secret_user(std::string_view account_id, std::string_view field);

// Opens (creating the folder, the file and the table when missing) the store
// in the IMAP cache folder; an error when the folder cannot be created or the
// file cannot be opened.
Result<db::Connection> open_accounts_db();
// The same for a store in `folder` (tests, tools).
Result<db::Connection> open_accounts_db_in(const std::filesystem::path& folder);

// Stores the record under its id, replacing an earlier row and earlier secrets
// of that id: each non-empty secret goes to the credential store, each empty
// or absent one has its entry removed, and the row keeps the record with the
// secrets blanked ("" for password, null for the others). Refuses an id that
// is not a plain file-name token. When a secret cannot be kept the row is left
// untouched; every failure is reported.
Result<void> save_account_config(db::Connection& conn, const records::AccountConfig& config,
                                 platform::CredentialStore& secrets);
Result<void> save_account_config(db::Connection& conn, const records::AccountConfig& config);

// Every readable row, in the order the database gives them, with the secrets
// merged back; rows that do not read or parse are skipped silently. Rows that
// still carry secrets inline have them moved into the credential store when
// it is reachable.
std::vector<records::AccountConfig> load_account_configs(db::Connection& conn, platform::CredentialStore& secrets);
std::vector<records::AccountConfig> load_account_configs(db::Connection& conn);

// The record of `id` with its secrets merged, or nothing.
std::optional<records::AccountConfig> load_account_config(db::Connection& conn, std::string_view id,
                                                          platform::CredentialStore& secrets);
std::optional<records::AccountConfig> load_account_config(db::Connection& conn, std::string_view id);

// Removes the row and the five secret entries of `id`, all or (as far as the
// credential store allows) nothing: the row's deletion is committed only after
// every entry is gone, so a failure leaves the row in place and is reported.
// A missing row or entry is no failure.
Result<void> delete_account_config(db::Connection& conn, std::string_view id, platform::CredentialStore& secrets);
Result<void> delete_account_config(db::Connection& conn, std::string_view id);

// After a token refresh: the stored record of `id` takes the new access token,
// the new refresh token when one was given (else it keeps its own) and the new
// expiry (absent when none), and is saved again. The record in the account
// map is not touched. Succeeds without change when the store holds no such
// account; a store that cannot be opened or written is reported.
Result<void> resave_oauth_tokens(db::Connection& conn, std::string_view account_id, std::string_view access_token,
                                 const std::optional<std::string>& refresh_token,
                                 std::optional<std::uint64_t> expires_at, platform::CredentialStore& secrets);
// The same on a connection of its own to the store in the IMAP cache folder,
// with the program's credential store.
Result<void> resave_oauth_tokens(std::string_view account_id, std::string_view access_token,
                                 const std::optional<std::string>& refresh_token,
                                 std::optional<std::uint64_t> expires_at);

}  // namespace velto::app
