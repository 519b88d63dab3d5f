// Writing one calendar event as a complete iCalendar object (RFC 5545): a
// VCALENDAR holding exactly one VEVENT, every content line folded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/calendar_event.hpp"

namespace velto::dav {

// The iCalendar text of `event`, stamped (DTSTAMP) with the current time.
std::string build_vevent_ics(const records::CalendarEvent& event);

// The same with the DTSTAMP moment given, in milliseconds since 1970 (UTC).
std::string build_vevent_ics(const records::CalendarEvent& event, std::int64_t stamp_unix_ms);

// A name or file name as a parameter value: double quotes dropped, and the
// whole wrapped in double quotes when it holds a comma, semicolon or colon.
std::string quote_param_value(std::string_view text);

}  // namespace velto::dav
