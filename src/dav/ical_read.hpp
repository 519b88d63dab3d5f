// Reading iCalendar text (RFC 5545) into calendar events. Reading is lenient
// and never fails: what cannot be read is skipped or left empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/calendar_event.hpp"

namespace velto::dav {

// The VEVENT blocks of one resource's calendar data, each its unfolded lines
// joined by LF; the whole text as the one block when it holds no VEVENT.
std::vector<std::string> split_vevent_blocks(std::string_view calendar_data);

// One event from a block, or nothing when the block has no UID or no DTSTART.
// Times are not converted: start and end hold DTSTART and DTEND as written.
std::optional<records::CalendarEvent> parse_vevent(std::string_view block, std::string_view calendar_id);

// The same, keeping `block` itself as the event's ical_raw instead of a copy
// and sharing `calendar_id` with the other events of the listing.
std::optional<records::CalendarEvent> parse_vevent_block(std::string block, const records::SharedText& calendar_id);

}  // namespace velto::dav
