// Copying of the account record.
#include "records/account.hpp"

namespace velto::records {

// Every member is a value type, so the copy constructor already duplicates
// each text and optional; the named function is the one callers use.
AccountConfig clone_account_config(const AccountConfig& config) { return config; }

}  // namespace velto::records
