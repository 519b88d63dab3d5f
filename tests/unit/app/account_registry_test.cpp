// The account registry, the shared state and the stand-in calendar and
// contacts adapters.
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "app/account_registry.hpp"
#include "app/bridge_state.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/unconfigured_adapters.hpp"
#include "mail/imap_adapter.hpp"
#include "support/run.hpp"
#include "support/sample_account.hpp"

namespace velto::app {
namespace {

using records::AccountConfig;
using test::run_coroutine;
using test::sample_account;

// Checks how account records become registry entries with their mail, calendar and contacts
// adapters, and how a BridgeState shares the resulting map and sends events to receivers. The
// entries expose adapters through base types, so the tests use dynamic_cast to see which concrete
// adapter was chosen. A table of cases covers plan_dav_sides separately, without building
// adapters. Calls that return coroutines are run to their end with run_coroutine, and each test
// builds its own map, state or adapter, so the tests do not depend on their order.
const mail::ImapAdapter& imap_of(const AccountEntry& entry) {
  auto* imap = dynamic_cast<const mail::ImapAdapter*>(entry.mail.get());
  EXPECT_NE(imap, nullptr);
  return *imap;
}

TEST(RegisterAccountClients, BuildsTheEntryAndGivesTheId) {
  AccountMap map;
  AccountConfig c = sample_account("a1");
  EXPECT_EQ(register_account_clients(map, c), "a1");
  ASSERT_EQ(map.size(), 1u);
  const AccountEntry& entry = map.at("a1");
  EXPECT_EQ(entry.config, c);
  // An ASSERT, because the lines below look into the adapter and make no sense without one.
  ASSERT_TRUE(entry.mail);
  EXPECT_EQ(imap_of(entry).account_id, "a1");
  EXPECT_EQ(imap_of(entry).imap_host, "imap.example.org");
  EXPECT_NE(dynamic_cast<const dav::UnconfiguredCalendar*>(entry.calendar.get()), nullptr);
  EXPECT_NE(dynamic_cast<const dav::UnconfiguredContacts*>(entry.contacts.get()), nullptr);
}

// The sample record sets no ports. The expected values are the usual ones for IMAP over TLS (993)
// and for mail submission (587).
TEST(RegisterAccountClients, UnsetPortsGiveTheDefaultPorts) {
  AccountMap map;
  register_account_clients(map, sample_account("a1"));
  EXPECT_EQ(imap_of(map.at("a1")).imap_port, 993);
  EXPECT_EQ(imap_of(map.at("a1")).smtp_port, 587);
}

TEST(RegisterAccountClients, ReRegisteringReplacesTheEntryAndReleasesTheOldAdapters) {
  AccountMap map;
  register_account_clients(map, sample_account("a1", "Old"));
  // Weak pointers watch the old adapters without keeping them alive. They expire only if the map
  // held the last reference, so a copy left anywhere else would show up here.
  std::weak_ptr<const mail::MailAdapter> old_mail = map.at("a1").mail;
  std::weak_ptr<const dav::CalendarAdapter> old_calendar = map.at("a1").calendar;
  register_account_clients(map, sample_account("a2"));
  register_account_clients(map, sample_account("a1", "New"));
  // Three registrations under two ids leave two entries: the second "a1" replaced the first one
  // and left "a2" in place.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a1").config.name, "New");
  EXPECT_TRUE(old_mail.expired());
  EXPECT_TRUE(old_calendar.expired());
}

TEST(RegisterAccountClients, DavAccountsGetOneSharedDavAdapter) {
  AccountMap map;
  AccountConfig c = sample_account("dav");
  c.caldav_url = "https://dav.example.org/cal/";
  c.carddav_url = "https://dav.example.org/card/";
  register_account_clients(map, c);
  const auto* calendar = dynamic_cast<const dav::CaldavAdapter*>(map.at("dav").calendar.get());
  const auto* contacts = dynamic_cast<const dav::CaldavAdapter*>(map.at("dav").contacts.get());
  ASSERT_NE(calendar, nullptr);
  ASSERT_NE(contacts, nullptr);
  // Calendar and contacts are separate objects, so it is the pointers inside their accounts that
  // must be equal, as checked next.
  EXPECT_NE(static_cast<const void*>(calendar), static_cast<const void*>(contacts));
  // Two copies sharing the token state, the discovery cell and the HTTP client.
  EXPECT_EQ(calendar->account().shared, contacts->account().shared);
  EXPECT_EQ(calendar->account().http, contacts->account().http);
  // When both addresses are set, the CalDAV one becomes the base address of the shared account.
  EXPECT_EQ(calendar->account().base_url, "https://dav.example.org/cal/");
  EXPECT_EQ(calendar->account().google_api_base, dav::kGoogleApiBase);

  AccountConfig only_contacts = sample_account("card");
  only_contacts.carddav_url = "https://dav.example.org/card/";
  register_account_clients(map, only_contacts);
  EXPECT_NE(dynamic_cast<const dav::UnconfiguredCalendar*>(map.at("card").calendar.get()), nullptr);
  EXPECT_NE(dynamic_cast<const dav::CaldavAdapter*>(map.at("card").contacts.get()), nullptr);
}

struct DavPlanCase {
  // Becomes part of the test's name through the lambda at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  std::optional<std::string> caldav;
  std::optional<std::string> carddav;
  std::optional<std::string> token_url;
  // Empty when the record needs no DAV adapter at all.
  std::optional<DavPlan> expected;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages; otherwise
// it would show the raw bytes of the struct.
void PrintTo(const DavPlanCase& c, std::ostream* os) { *os << c.name; }

class PlanDavSidesTest : public ::testing::TestWithParam<DavPlanCase> {};

TEST_P(PlanDavSidesTest, Decides) {
  AccountConfig c = sample_account("a");
  c.caldav_url = GetParam().caldav;
  c.carddav_url = GetParam().carddav;
  c.oauth2_token_url = GetParam().token_url;
  // Both sides are optionals: an empty one equals only another empty one, and two filled ones are
  // compared by their DavPlan.
  EXPECT_EQ(plan_dav_sides(c), GetParam().expected);
}

// A DavPlan lists the base address, whether there is a calendar side, whether there is a contacts
// side, and whether the account counts as Google. A googleapis.com address sets the last flag
// whether it is the CalDAV or the token address, while a token address at google.example does not.
// A token address alone gives no plan. A CalDAV address that is present but empty still gives one,
// so presence is tested, not content.
INSTANTIATE_TEST_SUITE_P(
    Records, PlanDavSidesTest,
    ::testing::Values(
        DavPlanCase{"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        DavPlanCase{"neither_with_google_token", std::nullopt, std::nullopt, "https://oauth2.googleapis.com/token",
                    std::nullopt},
        DavPlanCase{"caldav_only", "https://cal.example/", std::nullopt, std::nullopt,
                    DavPlan{"https://cal.example/", true, false, false}},
        DavPlanCase{"carddav_only", std::nullopt, "https://card.example/", std::nullopt,
                    DavPlan{"https://card.example/", false, true, false}},
        DavPlanCase{"carddav_only_google_by_token", std::nullopt, "https://card.example/",
                    "https://oauth2.googleapis.com/token", DavPlan{"https://card.example/", false, true, true}},
        DavPlanCase{"both_base_is_caldav", "https://cal.example/", "https://card.example/", std::nullopt,
                    DavPlan{"https://cal.example/", true, true, false}},
        DavPlanCase{"caldav_googleapis", "https://www.googleapis.com/calendar/v3", std::nullopt, std::nullopt,
                    DavPlan{"https://www.googleapis.com/calendar/v3", true, false, true}},
        DavPlanCase{"capital_Google_is_not_google", "https://Google.example/", std::nullopt, std::nullopt,
                    DavPlan{"https://Google.example/", true, false, false}},
        DavPlanCase{"capital_Google_with_googleapis_token", "https://Google.example/", std::nullopt,
                    "https://oauth2.googleapis.com/token", DavPlan{"https://Google.example/", true, false, true}},
        DavPlanCase{"token_google_without_apis", "https://cal.example/", std::nullopt, "https://google.example/token",
                    DavPlan{"https://cal.example/", true, false, false}},
        DavPlanCase{"empty_caldav_still_counts", "", std::nullopt, std::nullopt, DavPlan{"", true, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindAccount, ExactCaseSensitiveLookup) {
  AccountMap map;
  register_account_clients(map, sample_account("Work"));
  EXPECT_NE(find_account(map, "Work"), nullptr);
  EXPECT_EQ(find_account(map, "work"), nullptr);
  EXPECT_EQ(find_account(map, ""), nullptr);
  // The const map selects the const overload, which must find the same entry.
  const AccountMap& cmap = map;
  EXPECT_NE(find_account(cmap, "Work"), nullptr);
}

TEST(RequireAccount, FailsWithAccountNotFound) {
  AccountMap map;
  register_account_clients(map, sample_account("a1"));
  const AccountMap& cmap = map;
  auto found = require_account(cmap, "a1");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->config.id, "a1");
  auto missing = require_account(cmap, "a2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "account not found");
  // The map is not const here, so this covers the other overload, with an id that differs from the
  // stored one only in case.
  auto missing_mut = require_account(map, "A1");
  ASSERT_FALSE(missing_mut);
  EXPECT_EQ(missing_mut.error().message, "account not found");
}

TEST(MakeBridgeState, MapBehindTheLockAndChannelWithoutReceiver) {
  AccountMap map;
  register_account_clients(map, sample_account("a1"));
  // The map is moved into the state, so from here on it is reached only through the state's lock.
  BridgeState state = make_bridge_state(std::move(map));
  EXPECT_EQ(state.event_sender.receiver_count(), 0u);
  EXPECT_FALSE(state.event_sender.send("dropped"));  // no receiver yet

  // A receiver gets only what is sent after it subscribed: the first message it reads below is the
  // JSON text, not "dropped".
  auto receiver = state.event_sender.subscribe();
  ASSERT_TRUE(state.event_sender.send("{\"type\":\"x\"}"));
  auto got = receiver.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<std::string>(*got));
  EXPECT_EQ(std::get<std::string>(*got), "{\"type\":\"x\"}");

  // Copies share the one map.
  BridgeState copy = state;
  // The state comes in as a parameter, not as a capture, so the coroutine frame holds its own copy
  // while it runs. The read guard lives in that frame too and is gone when run_coroutine returns,
  // which leaves the lock free for try_write.
  auto ids = run_coroutine([](BridgeState s) -> asio::awaitable<std::size_t> {
    auto guard = co_await s.account_map->read();
    co_return guard->size();
  }(copy));
  EXPECT_EQ(ids, 1u);
  {
    // The inner block ends the writer's life, so the lock is free again before try_read asks for
    // it.
    auto writer = state.account_map->try_write();
    ASSERT_TRUE(writer);
    writer->erase("a1");
  }
  // The entry was erased through `state` and is looked for through `copy`, which shows that both
  // use one map.
  auto reader = copy.account_map->try_read();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->empty());
}

TEST(MakeBridgeState, ChannelHoldsSixtyFourMessagesPerReceiver) {
  BridgeState state = make_bridge_state({});
  auto receiver = state.event_sender.subscribe();
  // One message more than the channel holds. Sending still succeeds, and the oldest message, "0",
  // is pushed out.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(state.event_sender.send(std::to_string(i)));
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  // The receiver learns of the loss before it gets any message: 65 sent less 64 kept makes 1
  // missed.
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(*first));
  EXPECT_EQ(std::get<runtime::Lagged>(*first).missed, 1u);
}

// --- The stand-in adapters

TEST(UnconfiguredCalendar, ListsAreEmpty) {
  dav::UnconfiguredCalendar cal;
  auto calendars = run_coroutine(cal.get_calendars());
  ASSERT_TRUE(calendars);
  EXPECT_TRUE(calendars->empty());
  auto events = run_coroutine(cal.get_events("any", "", "garbage"));
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

TEST(UnconfiguredCalendar, ChangesAreRefused) {
  dav::UnconfiguredCalendar cal;
  records::CalendarEvent event;
  event.summary = "ignored";
  auto created = run_coroutine(cal.create_event("c", event));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "not configured");
  // Empty ids get the same refusal as filled ones, so the message does not depend on the
  // arguments.
  auto updated = run_coroutine(cal.update_event("", "", event));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "not configured");
  auto deleted = run_coroutine(cal.delete_event("c", "u"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "not configured");
}

// As with the calendar, reading succeeds with nothing in it, so a caller can list contacts without
// first asking whether the account has any.
TEST(UnconfiguredContacts, ListsAreEmpty) {
  dav::UnconfiguredContacts contacts;
  auto books = run_coroutine(contacts.get_addressbooks());
  ASSERT_TRUE(books);
  EXPECT_TRUE(books->empty());
  auto list = run_coroutine(contacts.get_contacts("book"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(UnconfiguredContacts, ChangesAreRefused) {
  dav::UnconfiguredContacts contacts;
  records::Contact contact;
  auto created = run_coroutine(contacts.create_contact("b", contact));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "not configured");
  auto updated = run_coroutine(contacts.update_contact("b", "u", contact));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "not configured");
  auto deleted = run_coroutine(contacts.delete_contact("", ""));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "not configured");
}

}  // namespace
}  // namespace velto::app
