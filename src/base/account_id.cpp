// The account-id rule shared by the account store and the per-account cache.
#include "base/account_id.hpp"

#include <algorithm>

namespace velto {

bool is_plain_account_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || id == "accounts") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace velto
