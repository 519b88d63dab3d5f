// The calendar side of the DAV adapter.
#include "dav/caldav_adapter.hpp"

namespace velto::dav {
namespace {
constexpr const char* kCalendarNotAvailable = "calendars over CalDAV are not available yet";
}

asio::awaitable<Result<std::vector<CalendarInfo>>> CaldavAdapter::get_calendars() const {
  co_return fail(kCalendarNotAvailable);
}
asio::awaitable<Result<std::vector<records::CalendarEvent>>> CaldavAdapter::get_events(std::string_view,
                                                                                       std::string_view,
                                                                                       std::string_view) const {
  co_return fail(kCalendarNotAvailable);
}
asio::awaitable<Result<std::string>> CaldavAdapter::create_event(std::string_view, records::CalendarEvent) const {
  co_return fail(kCalendarNotAvailable);
}
asio::awaitable<Result<void>> CaldavAdapter::update_event(std::string_view, std::string_view,
                                                          records::CalendarEvent) const {
  co_return fail(kCalendarNotAvailable);
}
asio::awaitable<Result<void>> CaldavAdapter::delete_event(std::string_view, std::string_view) const {
  co_return fail(kCalendarNotAvailable);
}

}  // namespace velto::dav
