// Stand-in calendar and contacts adapters of accounts without DAV addresses.
#include "dav/unconfigured_adapters.hpp"

namespace velto::dav {

// Answers every calendar and contacts operation with a fixed result: reads succeed with an empty
// list, while create, update and delete fail with kNotConfigured. The two classes mirror each
// other and share only that error text. Each body is a single co_return with nothing awaited, so
// calls may come in any order and none affects another.
asio::awaitable<Result<std::vector<CalendarInfo>>> UnconfiguredCalendar::get_calendars() const {
  co_return std::vector<CalendarInfo>{};
}

// Success with no events is the answer for any calendar id and range, even an id that
// get_calendars did not list.
asio::awaitable<Result<std::vector<records::CalendarEvent>>> UnconfiguredCalendar::get_events(std::string_view,
                                                                                              std::string_view,
                                                                                              std::string_view) const {
  co_return std::vector<records::CalendarEvent>{};
}

// The Result carries the error in place of a string, so callers must check it before using the
// value.
asio::awaitable<Result<std::string>> UnconfiguredCalendar::create_event(std::string_view,
                                                                        records::CalendarEvent) const {
  co_return fail(kNotConfigured);
}

asio::awaitable<Result<void>> UnconfiguredCalendar::update_event(std::string_view, std::string_view,
                                                                 records::CalendarEvent) const {
  co_return fail(kNotConfigured);
}

asio::awaitable<Result<void>> UnconfiguredCalendar::delete_event(std::string_view, std::string_view) const {
  co_return fail(kNotConfigured);
}

asio::awaitable<Result<std::vector<AddressBookInfo>>> UnconfiguredContacts::get_addressbooks() const {
  co_return std::vector<AddressBookInfo>{};
}

// As with events, an unknown address book looks the same as an empty one.
asio::awaitable<Result<std::vector<records::Contact>>> UnconfiguredContacts::get_contacts(std::string_view) const {
  co_return std::vector<records::Contact>{};
}

asio::awaitable<Result<std::string>> UnconfiguredContacts::create_contact(std::string_view, records::Contact) const {
  co_return fail(kNotConfigured);
}

asio::awaitable<Result<void>> UnconfiguredContacts::update_contact(std::string_view, std::string_view,
                                                                   records::Contact) const {
  co_return fail(kNotConfigured);
}

asio::awaitable<Result<void>> UnconfiguredContacts::delete_contact(std::string_view, std::string_view) const {
  co_return fail(kNotConfigured);
}

}  // namespace velto::dav
