// Updating a stored iCalendar object from an edited event without losing what
// the event record cannot carry: time zones, alarms, exception dates,
// overridden instances and unknown properties stay as the server has them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/calendar_event.hpp"

namespace velto::dav {

// `stored` with its master VEVENT (the first one without RECURRENCE-ID)
// rewritten from `event`: the properties the event writer writes (UID,
// DTSTAMP, SUMMARY, DESCRIPTION, LOCATION, DTSTART, DTEND, RRULE, STATUS,
// ORGANIZER, ATTENDEE, ATTACH) are replaced, every other line and component
// is kept. A DTSTART or DTEND whose value is unchanged keeps its parameters
// (TZID); an ORGANIZER or ATTENDEE with the same address and name keeps its
// parameters (PARTSTAT, ROLE). A stored text without a VEVENT gives the
// writer's whole object. Lines are folded and end in CR LF.
std::string merge_event_into_ics(std::string_view stored, const records::CalendarEvent& event,
                                 std::int64_t stamp_unix_ms);

}  // namespace velto::dav
