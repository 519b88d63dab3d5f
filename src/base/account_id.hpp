// The one rule for account ids: an id names files (its cache database
// "{id}.db" beside the account store "accounts.db"), so it must be a plain token.
#pragma once

#include <string_view>

namespace velto {

// True for a plain file-name token: 1 to 128 bytes of ASCII letters, digits,
// '-', '_' and '.', not starting with '.' (no hidden file, no "." or ".."),
// and not "accounts" (whose file would be the account store itself).
bool is_plain_account_id(std::string_view id);

}  // namespace velto
