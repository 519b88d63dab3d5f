// The account record's JSON forms: the strict reader of stored text, the
// stored text form (declaration order) and the list form (a sorted value).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "records/account.hpp"
#include "records/json_text.hpp"
#include "records/json_value.hpp"

namespace velto::records {

// Reads one record from JSON text: an object (or the 23-element array form),
// then only white space. Failure texts end with " at line L column C".
Result<AccountConfig> parse_account_config(std::string_view text);

// The stored text form: compact, all 23 keys in declaration order, absent
// optionals as null.
std::string write_account_config_json(const AccountConfig& config);

// The list form of `imap_list_accounts`: the same 23 keys and values, as a
// value whose keys come out sorted.
Json account_config_to_json_value(const AccountConfig& config);

// Member writers used by the two forms above.
void json_object_put_token_expiry(Json& object, const std::optional<std::uint64_t>& expires_at);
void json_text_put_smtp_tls(JsonTextWriter& writer, const std::optional<bool>& smtp_tls);

}  // namespace velto::records
