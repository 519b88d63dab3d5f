// Stand-ins for accounts without a calendar or address-book address: reading
// gives empty lists, every change is refused with "not configured".
#pragma once

#include "dav/calendar_adapter.hpp"
#include "dav/contacts_adapter.hpp"

namespace velto::dav {

// The error text of every change made through a stand-in.
inline constexpr const char* kNotConfigured = "not configured";

// No state: every instance is interchangeable. Each operation completes on its
// first resumption without I/O; arguments are ignored, records dropped unread.
class UnconfiguredCalendar final : public CalendarAdapter {
 public:
  asio::awaitable<Result<std::vector<CalendarInfo>>> get_calendars() const override;
  asio::awaitable<Result<std::vector<records::CalendarEvent>>> get_events(std::string_view calendar_id,
                                                                          std::string_view from,
                                                                          std::string_view to) const override;
  asio::awaitable<Result<std::string>> create_event(std::string_view calendar_id,
                                                    records::CalendarEvent event) const override;
  asio::awaitable<Result<void>> update_event(std::string_view calendar_id, std::string_view uid,
                                             records::CalendarEvent event) const override;
  asio::awaitable<Result<void>> delete_event(std::string_view calendar_id, std::string_view uid) const override;
};

class UnconfiguredContacts final : public ContactsAdapter {
 public:
  asio::awaitable<Result<std::vector<AddressBookInfo>>> get_addressbooks() const override;
  asio::awaitable<Result<std::vector<records::Contact>>> get_contacts(std::string_view addressbook_id) const override;
  asio::awaitable<Result<std::string>> create_contact(std::string_view addressbook_id,
                                                      records::Contact contact) const override;
  asio::awaitable<Result<void>> update_contact(std::string_view addressbook_id, std::string_view uid,
                                               records::Contact contact) const override;
  asio::awaitable<Result<void>> delete_contact(std::string_view addressbook_id, std::string_view uid) const override;
};

}  // namespace velto::dav
