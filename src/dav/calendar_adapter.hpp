// The per-account calendar interface: the five asynchronous operations that the
// calendar commands call on the adapter held in the account's entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "records/calendar_event.hpp"

namespace velto::dav {

// One calendar as the calendar listing gives it.
struct CalendarInfo {
  std::string id;  // the handle the other operations take back (a collection URL, or a provider's id)
  std::string name;
  std::optional<std::string> color;
  bool writable = false;

  friend bool operator==(const CalendarInfo&, const CalendarInfo&) = default;
};

// Operations in their fixed order. Each returns a pending result that the
// caller awaits to completion; text arguments are borrowed for that time, so
// the caller keeps them alive until the await ends. Records are taken by value.
// An adapter is shared read-only between concurrent operations.
class CalendarAdapter {
 public:
  virtual ~CalendarAdapter() = default;

  virtual asio::awaitable<Result<std::vector<CalendarInfo>>> get_calendars() const = 0;
  virtual asio::awaitable<Result<std::vector<records::CalendarEvent>>> get_events(std::string_view calendar_id,
                                                                                  std::string_view from,
                                                                                  std::string_view to) const = 0;
  // Gives the UID of the created event.
  virtual asio::awaitable<Result<std::string>> create_event(std::string_view calendar_id,
                                                            records::CalendarEvent event) const = 0;
  virtual asio::awaitable<Result<void>> update_event(std::string_view calendar_id, std::string_view uid,
                                                     records::CalendarEvent event) const = 0;
  virtual asio::awaitable<Result<void>> delete_event(std::string_view calendar_id, std::string_view uid) const = 0;
};

}  // namespace velto::dav
