// The calendar API's JSON forms of calendars and events: reading list
// entries and event items into records, and writing an event's members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dav/calendar_adapter.hpp"
#include "records/calendar_event.hpp"

namespace velto::dav {

// The colour of an event colorId ("1".."11"), or nothing.
std::optional<std::string> google_color_of_id(const nlohmann::json& color_id);
// The colorId of a colour text (ASCII case ignored, exactly "#rrggbb" of the
// eleven event colours), or nothing.
std::optional<std::string> google_color_id_of(std::string_view color);

// A calendar list entry, or nothing when it has no non-empty text "id".
std::optional<CalendarInfo> google_calendar_from_entry(const nlohmann::json& entry);

// An event item, or nothing when it is cancelled or lacks the members a
// record needs (start and end, a usable uid source).
std::optional<records::CalendarEvent> google_event_from_item(const nlohmann::json& item,
                                                             std::string_view calendar_id);

// {"date": "YYYY-MM-DD"} for an all-day text of eight or more digits (the
// text itself with fewer), {"dateTime": "YYYY-MM-DDTHH:MM:SSZ"} otherwise.
nlohmann::json google_event_date(std::string_view text, bool all_day);

// The members the writer sends: summary, description, location, start, end,
// attendees, colorId, each only when it has a value.
nlohmann::json build_google_event_json(const records::CalendarEvent& event);

// `item` (as the API returned it) with the writer's members of `event`
// replaced and everything else kept: recurrence, reminders, attendees'
// responses (matched by address) and the start's and end's time zones.
nlohmann::json merge_google_event(nlohmann::json item, const records::CalendarEvent& event);

}  // namespace velto::dav
