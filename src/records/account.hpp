// The account record: one mail account's settings, as the account map keeps
// them and as the account store holds them (as JSON text) per account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto::records {

// The kind of an account. Only one kind exists; it carries no data and is
// always written "standard".
enum class AccountType : std::uint8_t { standard };

// Fields are declared in the order in which every JSON form lists them.
// Absent optionals are distinct from every value (an absent port is not 0).
// Secrets held in memory: password, oauth2_token, oauth2_refresh_token,
// oauth2_client_secret, smime_p12_password.
struct AccountConfig {
  std::string id;    // account-map key; also names the per-account cache file
  std::string name;  // display name
  AccountType account_type = AccountType::standard;
  std::string email;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<bool> imap_tls;
  std::optional<std::string> smtp_host;
  std::optional<std::uint16_t> smtp_port;
  std::optional<bool> smtp_tls;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
  std::optional<std::string> pelum_url;  // groupware server's XML client-protocol endpoint
  std::string username;
  std::string password;
  std::optional<std::string> oauth2_token;
  std::optional<std::string> oauth2_refresh_token;
  std::optional<std::uint64_t> oauth2_token_expires_at;  // seconds since 1970-01-01 UTC
  std::optional<std::string> oauth2_client_id;
  std::optional<std::string> oauth2_client_secret;
  std::optional<std::string> oauth2_token_url;
  std::optional<std::string> smime_p12_path;
  std::optional<std::string> smime_p12_password;

  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

// An independent deep copy, for use after the account map's lock is released.
AccountConfig clone_account_config(const AccountConfig& config);

}  // namespace velto::records
