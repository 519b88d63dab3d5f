// The DAV adapter of an account with a calendar or address-book address: the
// account's calendar side (CalDAV, or the calendar API for accounts of that
// provider) and its contacts side (CardDAV). An account's calendar and
// contacts sides are two adapters built from copies of one DavAccount, so
// they share its connection state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "dav/calendar_adapter.hpp"
#include "dav/contacts_adapter.hpp"
#include "dav/dav_request.hpp"

namespace velto::dav {

class CaldavAdapter final : public CalendarAdapter, public ContactsAdapter {
 public:
  explicit CaldavAdapter(DavAccount account) : account_(std::move(account)) {}

  const DavAccount& account() const { return account_; }

  // Calendar side.
  asio::awaitable<Result<std::vector<CalendarInfo>>> get_calendars() const override;
  asio::awaitable<Result<std::vector<records::CalendarEvent>>> get_events(std::string_view calendar_id,
                                                                          std::string_view from,
                                                                          std::string_view to) const override;
  asio::awaitable<Result<std::string>> create_event(std::string_view calendar_id,
                                                    records::CalendarEvent event) const override;
  asio::awaitable<Result<void>> update_event(std::string_view calendar_id, std::string_view uid,
                                             records::CalendarEvent event) const override;
  asio::awaitable<Result<void>> delete_event(std::string_view calendar_id, std::string_view uid) const override;

  // Contacts side.
  asio::awaitable<Result<std::vector<AddressBookInfo>>> get_addressbooks() const override;
  asio::awaitable<Result<std::vector<records::Contact>>> get_contacts(std::string_view addressbook_id) const override;
  asio::awaitable<Result<std::string>> create_contact(std::string_view addressbook_id,
                                                      records::Contact contact) const override;
  asio::awaitable<Result<void>> update_contact(std::string_view addressbook_id, std::string_view uid,
                                               records::Contact contact) const override;
  asio::awaitable<Result<void>> delete_contact(std::string_view addressbook_id, std::string_view uid) const override;

 private:
  DavAccount account_;
};

// The events of a calendar-query reply: every response's calendar data read
// into events, then recurring masters the server left unexpanded expanded
// between the range texts (YYYYMMDDTHHMMSSZ).
std::vector<records::CalendarEvent> read_calendar_query_reply(std::string_view reply, std::string_view calendar_id,
                                                              std::string_view range_start,
                                                              std::string_view range_end);

// The calendar-query body of an event listing between two range texts.
std::string events_query_body(std::string_view start, std::string_view end);

}  // namespace velto::dav
