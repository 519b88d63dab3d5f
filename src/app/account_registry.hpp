// The account registry: turns one account record into a live entry of the
// account map, with its mail, calendar and contacts adapters. It builds
// objects only; it never talks to a server and never fails.
#pragma once

#include <optional>
#include <string>

#include "app/bridge_state.hpp"
#include "records/account.hpp"

namespace velto::app {

// How the account's calendar and contacts sides are to be served over DAV,
// decided from the record alone; nothing when it has neither DAV address.
struct DavPlan {
  std::string base_url;  // caldav_url when present, else carddav_url
  bool calendar = false;  // caldav_url present (even when empty)
  bool contacts = false;  // carddav_url present (even when empty)
  // caldav_url contains "google", or else oauth2_token_url contains
  // "googleapis" (plain, case-sensitive substring tests).
  bool is_google = false;

  friend bool operator==(const DavPlan&, const DavPlan&) = default;
};
std::optional<DavPlan> plan_dav_sides(const records::AccountConfig& config);

// Builds the entry for `config` and inserts it under its id, replacing (and
// dropping) an entry already there. The caller holds the map exclusively: the
// plain map at start-up, the write guard of account_map afterwards. Gives a
// copy of the id.
std::string register_account_clients(AccountMap& map, records::AccountConfig config);

}  // namespace velto::app
