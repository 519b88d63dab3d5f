// Calendar API JSON forms.
#include "dav/google_events.hpp"

#include <array>
#include <utility>

#include "dav/content_lines.hpp"
#include "dav/datetime.hpp"

namespace velto::dav {
namespace {

using nlohmann::json;

// Translates between the calendar API's JSON and the program's own records, in both directions.
// Reading goes through text_member, which treats a missing member and one of the wrong type alike,
// so odd input leaves a field empty or drops the item instead of throwing. Writing starts in
// build_google_event_json, and merge_google_event lays that result over the item the API returned,
// so members the record cannot hold survive an edit. The colour table serves both directions: a
// colour's position plus one is its colorId, so its order must not change.
constexpr std::array<std::string_view, 11> kEventColors = {"#a4bdfc", "#7ae7bf", "#dbadff", "#ff887c",
                                                           "#fbd75b", "#ffb878", "#46d6db", "#e1e1e1",
                                                           "#5484ed", "#51b749", "#dc2127"};

// The member `key` when it is a text, else null.
const std::string* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer refers to text inside `object`, so it is good only while that JSON value lives and
  // stays unmodified.
  return &it->get_ref<const std::string&>();
}

// Callers that must tell a missing member from an empty text use text_member instead.
std::string text_or_empty(const json& object, const char* key) {
  const std::string* t = text_member(object, key);
  return t ? *t : std::string();
}

// A value that is not an object gives an address with both fields empty, so a malformed attendee
// still takes a place in the list.
records::Address address_of(const json& value) {
  records::Address a;
  a.name = text_or_empty(value, "displayName");
  a.email = text_or_empty(value, "email");
  return a;
}

// Turns the API's date form into the iCalendar one: "2024-01-15" becomes "20240115".
std::string without_hyphens(std::string_view text) { return remove_chars(text, "-"); }

}  // namespace

// The id must be a text that equals the plain decimal number: "1" gives "#a4bdfc" and "11" gives
// "#dc2127", while "0", "01", "12" and the JSON number 1 give nothing.
std::optional<std::string> google_color_of_id(const json& color_id) {
  if (!color_id.is_string()) return std::nullopt;
  const std::string& id = color_id.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kEventColors.size(); ++i)
    if (id == std::to_string(i + 1)) return std::string(kEventColors[i]);
  return std::nullopt;
}

// The reverse lookup: "#DC2127" is lowered, found at index 10 and comes back as "11". There is no
// nearest match, so a colour outside the table has no id.
std::optional<std::string> google_color_id_of(std::string_view color) {
  if (color.size() != 7) return std::nullopt;
  const std::string lower = ascii_lower(color);
  for (std::size_t i = 0; i < kEventColors.size(); ++i)
    if (lower == kEventColors[i]) return std::to_string(i + 1);
  return std::nullopt;
}

std::optional<CalendarInfo> google_calendar_from_entry(const json& entry) {
  const std::string* id = text_member(entry, "id");
  if (id == nullptr || id->empty()) return std::nullopt;
  CalendarInfo info;
  info.id = *id;
  // The name comes from the first source that serves: a non-empty summaryOverride, then summary,
  // then the id. A summary that is present but empty is still taken.
  if (const std::string* o = text_member(entry, "summaryOverride"); o && !o->empty()) {
    info.name = *o;
  } else if (const std::string* s = text_member(entry, "summary")) {
    info.name = *s;
  } else {
    info.name = *id;
  }
  if (const std::string* c = text_member(entry, "backgroundColor")) info.color = *c;
  const std::string* role = text_member(entry, "accessRole");
  // A missing role or one not listed here leaves the calendar read-only.
  info.writable = role != nullptr && (*role == "writer" || *role == "owner");
  return info;
}

std::optional<records::CalendarEvent> google_event_from_item(const json& item, std::string_view calendar_id) {
  if (!item.is_object()) return std::nullopt;
  // Cancelled items are turned away before their times are looked at.
  if (const std::string* status = text_member(item, "status"); status && *status == "cancelled") return std::nullopt;
  if (!item.contains("start") || !item.contains("end")) return std::nullopt;
  const json& start = item["start"];
  const json& end = item["end"];
  records::CalendarEvent ev;
  const std::string* start_date = text_member(start, "date");
  const std::string* end_date = text_member(end, "date");
  // Both ends must carry a date for an all-day event. With a date on one side alone the code goes
  // on to the timed branch, which needs a start dateTime.
  if (start_date && end_date) {
    ev.start = without_hyphens(*start_date);
    ev.end = without_hyphens(*end_date);
    ev.all_day = true;
  } else {
    const std::string* start_time = text_member(start, "dateTime");
    if (start_time == nullptr) return std::nullopt;
    const std::string* end_time = text_member(end, "dateTime");
    ev.start = to_ical_utc(*start_time);
    // A timed event without an end dateTime ends at the moment it starts.
    ev.end = to_ical_utc(end_time ? *end_time : *start_time);
  }
  // The iCalendar uid is preferred, and the API's own id stands in when it is missing or empty.
  if (const std::string* ical_uid = text_member(item, "iCalUID"); ical_uid && !ical_uid->empty()) {
    ev.uid = *ical_uid;
  } else if (item.contains("id")) {
    ev.uid = text_or_empty(item, "id");
  } else {
    return std::nullopt;
  }
  ev.calendar_id = std::string(calendar_id);
  ev.summary = text_or_empty(item, "summary");
  ev.description = text_or_empty(item, "description");
  ev.location = text_or_empty(item, "location");
  const std::string* status = text_member(item, "status");
  // Status is held in upper case as iCalendar writes it, so "tentative" becomes "TENTATIVE" and a
  // missing status "CONFIRMED".
  ev.status = ascii_upper(status ? *status : std::string("confirmed"));
  if (auto it = item.find("attendees"); it != item.end() && it->is_array())
    for (const json& a : *it) ev.attendees.push_back(address_of(a));
  if (auto it = item.find("organizer"); it != item.end()) ev.organizer = address_of(*it);
  if (auto it = item.find("attachments"); it != item.end() && it->is_array()) {
    for (const json& a : *it) {
      records::EventAttachment att;
      const std::string* title = text_member(a, "title");
      att.filename = title ? *title : std::string("attachment");
      att.mime_type = text_or_empty(a, "mimeType");
      att.url = text_or_empty(a, "fileUrl");
      ev.attachments.push_back(std::move(att));
    }
  }
  // An id outside the table leaves the event without a colour.
  if (auto it = item.find("colorId"); it != item.end()) ev.color = google_color_of_id(*it);
  return ev;
}

// An all-day text may be in either date form, since the first eight digits are collected and other
// characters skipped: "20240115T000000" and "2024-01-15" both give "2024-01-15".
json google_event_date(std::string_view text, bool all_day) {
  json out = json::object();
  if (!all_day) {
    out["dateTime"] = ical_to_iso_utc(text);
    return out;
  }
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() == 8) break;
  }
  if (digits.size() == 8) {
    out["date"] = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
  } else {
    // With fewer than eight digits there is no date to assemble, so the text goes out unchanged.
    out["date"] = std::string(text);
  }
  return out;
}

// Empty fields are left out instead of being written as empty texts. merge_google_event relies on
// this: it reads a missing member as one to remove from the stored item.
json build_google_event_json(const records::CalendarEvent& event) {
  json out = json::object();
  if (!event.summary.empty()) out["summary"] = event.summary.str();
  if (!event.description.empty()) out["description"] = event.description.str();
  if (!event.location.empty()) out["location"] = event.location.str();
  if (!event.start.empty()) out["start"] = google_event_date(event.start, event.all_day);
  if (!event.end.empty()) out["end"] = google_event_date(event.end, event.all_day);
  if (!event.attendees.empty()) {
    json list = json::array();
    for (const records::Address& a : event.attendees) {
      json one = json::object();
      if (!a.name.empty()) one["displayName"] = a.name;
      // The address is written even when empty, because the merge reads "email" from each written
      // attendee without checking for it.
      one["email"] = a.email;
      list.push_back(std::move(one));
    }
    out["attendees"] = std::move(list);
  }
  if (event.color)
    if (auto id = google_color_id_of(*event.color)) out["colorId"] = *id;
  return out;
}

// `item` is taken by value and edited in place, so members not named below pass through untouched.
// An item that is not an object has nothing to keep, and the result is then just the written
// members.
json merge_google_event(json item, const records::CalendarEvent& event) {
  if (!item.is_object()) return build_google_event_json(event);
  json written = build_google_event_json(event);
  for (const char* key : {"summary", "description", "location", "colorId"}) {
    if (written.contains(key)) {
      item[key] = written[key];
    } else {
      // Clearing a field in the record has to clear it in the item too; skipping the key would
      // bring the old value back.
      item.erase(key);
    }
  }
  // A time keeps its object's other members (the time zone) unless it changed kind.
  for (const char* key : {"start", "end"}) {
    if (!written.contains(key)) {
      item.erase(key);
      continue;
    }
    // This is a copy, because the comparison further down still reads the old value from
    // item[key], which is replaced at the end of the loop.
    json moment = item.contains(key) && item[key].is_object() ? item[key] : json::object();
    const json& fresh = written[key];
    const char* kind = fresh.contains("date") ? "date" : "dateTime";
    const bool same_kind = moment.contains(kind);
    // Both kinds are removed before one is set, so a moment never holds a date and a dateTime
    // together when an event switches between all-day and timed.
    moment.erase("date");
    moment.erase("dateTime");
    // A zone stored with the other kind of moment does not carry over to the new one.
    if (!same_kind) moment.erase("timeZone");
    moment[kind] = fresh[kind];
    // An unchanged moment keeps the offset form the API gave it.
    if (same_kind && item.contains(key) && item[key].is_object() && item[key].contains(kind) &&
        item[key][kind].is_string() && kind == std::string_view("dateTime") &&
        to_ical_utc(item[key][kind].get<std::string>()) == to_ical_utc(fresh[kind].get<std::string>()))
      moment[kind] = item[key][kind];
    item[key] = std::move(moment);
  }
  // Attendees the API already knows keep their responses.
  if (!written.contains("attendees")) {
    item.erase("attendees");
  } else {
    json old = item.contains("attendees") && item["attendees"].is_array() ? item["attendees"] : json::array();
    json list = json::array();
    for (const json& fresh : written["attendees"]) {
      json one = fresh;
      // The first stored attendee whose address matches, ASCII case ignored, supplies the whole
      // object, responses included; the display name alone then follows the record. Stored
      // attendees that match nobody in the record drop out, and the order is the record's.
      for (const json& known : old) {
        const std::string* email = text_member(known, "email");
        if (email && iequals_ascii(*email, fresh["email"].get<std::string>())) {
          one = known;
          if (fresh.contains("displayName")) {
            one["displayName"] = fresh["displayName"];
          } else {
            one.erase("displayName");
          }
          break;
        }
      }
      list.push_back(std::move(one));
    }
    item["attendees"] = std::move(list);
  }
  return item;
}

}  // namespace velto::dav
