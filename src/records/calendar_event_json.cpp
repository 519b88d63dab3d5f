// JSON forms of calendar event records.
#include "records/calendar_event_json.hpp"

#include "records/address_json.hpp"
#include "records/record_schemas.hpp"

namespace velto::records {

// Turns calendar events into JSON values and back. The two readers pass straight through to the
// schema-driven read_json_value, while the writers build each object by hand, member by member.
// calendar_event_to_json starts from an empty object and passes it to the put helpers, which add
// their members in place.
Result<CalendarEvent> read_calendar_event_json(const Json& value) { return read_json_value<CalendarEvent>(value); }

Result<std::vector<EventAttachment>> read_event_attachment_list_json(const Json& value) {
  return read_json_value<std::vector<EventAttachment>>(value);
}

// Starting from Json::array() makes an event without attachments give [] rather than null.
void json_object_put_event_attachments(Json& object, const std::vector<EventAttachment>& attachments) {
  Json array = Json::array();
  for (const auto& a : attachments) {
    Json o = Json::object();
    json_object_put_text(o, "filename", a.filename);
    json_object_put_text(o, "mime_type", a.mime_type);
    json_object_put_text(o, "url", a.url);
    json_object_put_text(o, "inline_base64", a.inline_base64);
    // The fifth member, whose key is chosen inside the helper.
    json_object_put_size(o, a.size);
    array.push_back(std::move(o));
  }
  object["attachments"] = std::move(array);
}

// The conditional needs a Json on both sides; Json(nullptr) keeps the key present with a null
// value.
void json_object_put_organizer(Json& object, const std::optional<Address>& organizer) {
  object["organizer"] = organizer ? address_to_json(*organizer) : Json(nullptr);
}

Json calendar_event_to_json(const CalendarEvent& e) {
  Json o = Json::object();
  json_object_put_text(o, "uid", e.uid);
  json_object_put_text(o, "calendar_id", e.calendar_id);
  json_object_put_text(o, "summary", e.summary);
  json_object_put_text(o, "description", e.description);
  json_object_put_text(o, "location", e.location);
  json_object_put_text(o, "start", e.start);
  json_object_put_text(o, "end", e.end);
  json_object_put_bool(o, "all_day", e.all_day);
  // recurrence and color go through the optional writer so that no value stays distinct from an
  // empty text.
  json_object_put_optional_text(o, "recurrence", e.recurrence);
  json_object_put_address_list(o, "attendees", e.attendees);
  json_object_put_organizer(o, e.organizer);
  json_object_put_text(o, "status", e.status);
  json_object_put_optional_text(o, "color", e.color);
  json_object_put_event_attachments(o, e.attachments);
  json_object_put_text(o, "ical_raw", e.ical_raw);
  return o;
}

}  // namespace velto::records
