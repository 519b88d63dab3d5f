// Version 4 UUIDs for new accounts.
#include "app/new_account_id.hpp"

#include "base/random.hpp"

namespace velto::app {

Result<std::string> new_account_id() { return random_uuid_v4(); }

}  // namespace velto::app
