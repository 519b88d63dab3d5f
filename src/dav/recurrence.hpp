// Expansion of recurring events that a server returned unexpanded. Knows the
// RRULE parts FREQ (DAILY, WEEKLY, MONTHLY, YEARLY), INTERVAL, COUNT, UNTIL
// and BYDAY (weekly only), plus EXDATE and RECURRENCE-ID overrides
// (RFC 5545 §3.3.10, §3.8.5). Arithmetic is on calendar dates; times of day
// are carried along as text.
#pragma once

#include <string_view>
#include <vector>

#include "records/calendar_event.hpp"

namespace velto::dav {

// Replaces each recurring master by its instances between the dates of
// `range_start` and `range_end` (both inclusive), keeping every other event
// in place. When either range text has no readable date the list is
// returned unchanged. Every rule stops after at most 10001 steps.
std::vector<records::CalendarEvent> expand_recurrences(std::vector<records::CalendarEvent> events,
                                                       std::string_view range_start, std::string_view range_end);

}  // namespace velto::dav
