// Building an account's entry: a new mail adapter and its calendar and
// contacts sides. The DAV adapters are not in this build yet, so accounts
// with DAV addresses get the stand-ins too (lists empty, changes refused).
#include "app/account_registry.hpp"

#include <memory>
#include <utility>

#include "dav/unconfigured_adapters.hpp"
#include "mail/imap_adapter.hpp"

namespace velto::app {

std::optional<DavPlan> plan_dav_sides(const records::AccountConfig& config) {
  if (!config.caldav_url && !config.carddav_url) return std::nullopt;
  DavPlan plan;
  plan.base_url = config.caldav_url ? *config.caldav_url : *config.carddav_url;
  plan.calendar = config.caldav_url.has_value();
  plan.contacts = config.carddav_url.has_value();
  if (config.caldav_url && config.caldav_url->find("google") != std::string::npos) {
    plan.is_google = true;
  } else if (config.oauth2_token_url && config.oauth2_token_url->find("googleapis") != std::string::npos) {
    plan.is_google = true;
  }
  return plan;
}

std::string register_account_clients(AccountMap& map, records::AccountConfig config) {
  std::string id = config.id;
  std::string key = config.id;
  auto mail = std::make_shared<const mail::ImapAdapter>(mail::new_imap_adapter(config));
  // Until the DAV adapters exist every account gets the stand-ins, whatever
  // plan_dav_sides says.
  std::shared_ptr<const dav::CalendarAdapter> calendar = std::make_shared<const dav::UnconfiguredCalendar>();
  std::shared_ptr<const dav::ContactsAdapter> contacts = std::make_shared<const dav::UnconfiguredContacts>();
  AccountEntry entry{std::move(config), std::move(mail), std::move(calendar), std::move(contacts)};
  map.insert_or_assign(std::move(key), std::move(entry));
  return id;
}

}  // namespace velto::app
