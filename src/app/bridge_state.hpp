// The shared state: every registered account with its adapters behind one fair
// asynchronous read-write lock, and the sending side of the event channel.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "dav/calendar_adapter.hpp"
#include "dav/contacts_adapter.hpp"
#include "mail/mail_adapter.hpp"
#include "records/account.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/rw_lock.hpp"

namespace velto::app {

// The error text of a command whose account id is not in the account map.
inline constexpr const char* kAccountNotFound = "account not found";
// Room of the event channel, in messages.
inline constexpr std::size_t kEventChannelCapacity = 64;

// One registered account: its record and its three adapter objects. Dropping
// the entry drops them; state shared inside the adapters lives on while a
// running operation still holds it.
struct AccountEntry {
  records::AccountConfig config;
  std::shared_ptr<const mail::MailAdapter> mail;
  std::shared_ptr<const dav::CalendarAdapter> calendar;
  std::shared_ptr<const dav::ContactsAdapter> contacts;
};

// Account id -> entry; one entry per id. Iteration order is arbitrary.
using AccountMap = std::unordered_map<std::string, AccountEntry>;
using SharedAccountMap = std::shared_ptr<runtime::RwLock<AccountMap>>;

// Both members are shared handles: a copy refers to the same map and channel.
// Commands take the read lock, look the account up and keep the guard until
// the adapter's operation has ended; adding, updating and removing an account
// take the write lock.
struct BridgeState {
  SharedAccountMap account_map;
  runtime::BroadcastSender event_sender;
};

// The entry of `id` (exact, case-sensitive), borrowed from the map the caller
// holds under a guard; nullptr when absent.
const AccountEntry* find_account(const AccountMap& map, std::string_view id);
AccountEntry* find_account(AccountMap& map, std::string_view id);

// The same, failing with "account not found" when absent.
Result<const AccountEntry*> require_account(const AccountMap& map, std::string_view id);
Result<AccountEntry*> require_account(AccountMap& map, std::string_view id);

// Puts the filled map behind the lock and creates the event channel (capacity
// 64) whose first receiving side is dropped at once: the channel has no
// receiver until someone subscribes.
BridgeState make_bridge_state(AccountMap map);

}  // namespace velto::app
