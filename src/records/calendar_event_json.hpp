// JSON forms of calendar event records: the reader of the `event` argument
// and the reply value of an event listing.
#pragma once

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "records/calendar_event.hpp"
#include "records/json_value.hpp"

namespace velto::records {

Result<CalendarEvent> read_calendar_event_json(const Json& value);
Result<std::vector<EventAttachment>> read_event_attachment_list_json(const Json& value);

// All fifteen keys always present; absent optionals null.
Json calendar_event_to_json(const CalendarEvent& event);
// Adds "attachments" (every attachment object with its five keys).
void json_object_put_event_attachments(Json& object, const std::vector<EventAttachment>& attachments);
// Adds "organizer": the address object, or null.
void json_object_put_organizer(Json& object, const std::optional<Address>& organizer);

}  // namespace velto::records
