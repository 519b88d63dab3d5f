// Calendar event records: the argument reader and the listing reply.
#include <gtest/gtest.h>

#include "record_test_helpers.hpp"
#include "records/calendar_event_json.hpp"

using namespace velto::records;
using velto::test::error_of;

namespace {

// Checks that a calendar event is written to JSON in one fixed form and read back unchanged, and
// that bad input gives the expected message. sample_event supplies a filled record for the exact
// output and the round trip, and a default CalendarEvent supplies the empty one. minimal_event
// supplies the smallest object that reads, and the failure cases change one copy of it at a time.
// The two directions depend on each other: the writer puts null for an empty optional, so the
// reader has to accept null there.
CalendarEvent sample_event() {
  CalendarEvent e;
  e.uid = "ev1";
  e.calendar_id = "cal";
  e.summary = "Standup";
  e.description = "Daily";
  e.location = "Room \"A\"";
  e.start = "2024-01-01T09:00:00Z";
  e.end = "2024-01-01T09:15:00Z";
  e.recurrence = "FREQ=DAILY";
  e.attendees = {{"Bo", "bo@x"}, {"", "cy@x"}};
  e.organizer = Address{"Al", "al@x"};
  e.status = "CONFIRMED";
  // The values follow the order filename, mime_type, url, inline_base64, size. The first
  // attachment is given by address and the second by inline data, so both forms appear in the
  // expected text.
  e.attachments = {{"a.txt", "text/plain", "https://x/a.txt", "", 12}, {"b.bin", "application/octet-stream", "", "AAE=", 0}};
  e.ical_raw = "BEGIN:VEVENT\r\nEND:VEVENT";
  return e;
}

// Holds the eleven keys that must be present; `recurrence`, `organizer`, `color` and `attachments`
// are left out. `all_day` is true because false is what a default record has. A new value is
// returned on each call, so a test may change it freely.
Json minimal_event() {
  return Json::parse(R"({"uid":"u","calendar_id":"c","summary":"","description":"","location":"","start":"s","end":"e",)"
                     R"("all_day":true,"attendees":[],"status":"","ical_raw":""})");
}

// Compares the whole text, so a renamed, added or dropped key shows up here. Keys are sorted at
// both levels, whatever order the fields are filled in. `color` is not set in the sample and still
// appears, as null.
TEST(CalendarEventJson, ReplyGolden) {
  EXPECT_EQ(json_value_to_text(calendar_event_to_json(sample_event())),
            R"({"all_day":false,"attachments":[{"filename":"a.txt","inline_base64":"","mime_type":"text/plain","size":12,)"
            R"("url":"https://x/a.txt"},{"filename":"b.bin","inline_base64":"AAE=","mime_type":"application/octet-stream",)"
            R"("size":0,"url":""}],"attendees":[{"email":"bo@x","name":"Bo"},{"email":"cy@x","name":""}],"calendar_id":"cal",)"
            R"("color":null,"description":"Daily","end":"2024-01-01T09:15:00Z","ical_raw":"BEGIN:VEVENT\r\nEND:VEVENT",)"
            R"("location":"Room \"A\"","organizer":{"email":"al@x","name":"Al"},"recurrence":"FREQ=DAILY",)"
            R"("start":"2024-01-01T09:00:00Z","status":"CONFIRMED","summary":"Standup","uid":"ev1"})");
}

// The key set stays the same for an empty event. Unset optionals become null, texts become empty
// strings and lists become `[]`, so a consumer can tell the three kinds apart.
TEST(CalendarEventJson, EmptyOptionalsAreWrittenAsNull) {
  const std::string text = json_value_to_text(calendar_event_to_json(CalendarEvent{}));
  EXPECT_EQ(text,
            R"({"all_day":false,"attachments":[],"attendees":[],"calendar_id":"","color":null,"description":"","end":"",)"
            R"("ical_raw":"","location":"","organizer":null,"recurrence":null,"start":"","status":"","summary":"","uid":""})");
}

// The default event matters as much as the filled one: its nulls must come back as unset
// optionals, not as empty strings or an empty address.
TEST(CalendarEventJson, RoundTrips) {
  EXPECT_EQ(read_calendar_event_json(calendar_event_to_json(sample_event())).value(), sample_event());
  EXPECT_EQ(read_calendar_event_json(calendar_event_to_json(CalendarEvent{})).value(), CalendarEvent{});
}

TEST(CalendarEventJson, MinimalObjectReads) {
  auto r = read_calendar_event_json(minimal_event());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->attachments.empty());
  EXPECT_FALSE(r->organizer);
  EXPECT_FALSE(r->recurrence);
  EXPECT_FALSE(r->color);
  // For the three optional fields null means the same as a missing key, so both inputs must give
  // equal records. `attachments` differs: it may be missing, but null is refused, as the first
  // failure case shows.
  Json nulls = minimal_event();
  nulls["organizer"] = nullptr;
  nulls["recurrence"] = nullptr;
  nulls["color"] = nullptr;
  EXPECT_EQ(read_calendar_event_json(nulls).value(), *r);
}

TEST(CalendarEventJson, ReadingFailures) {
  // Removes keys from a fresh minimal event. The order in which they are listed has no effect on
  // the message.
  auto without = [](std::initializer_list<const char*> keys) {
    Json v = minimal_event();
    for (const char* k : keys) v.erase(k);
    return v;
  };
  // Adds a key or replaces one that is there, leaving the rest of the event valid, so the message
  // can only come from this value.
  auto with = [](const char* key, Json value) {
    Json v = minimal_event();
    v[key] = std::move(value);
    return v;
  };
  struct Case { const char* name; Json value; std::string error; };
  // When several keys are missing, the first in record order is named: `location` comes before
  // `status` and `ical_raw`. A negative size is an integer out of range and gives "invalid value",
  // while 1.5 is the wrong kind of number and gives "invalid type". The array of twelve lacks
  // `color` (12) and `attachments` (13), which have defaults, so the required `ical_raw` (14) is
  // the one reported.
  const Case cases[] = {
      {"attachments null", with("attachments", nullptr), "invalid type: null, expected a sequence"},
      {"no ical_raw", without({"ical_raw"}), "missing field `ical_raw`"},
      {"no description", without({"description"}), "missing field `description`"},
      {"several missing", without({"status", "location", "ical_raw"}), "missing field `location`"},
      {"attendee without name", with("attendees", Json::parse(R"([{"displayName":"D","email":"e"}])")), "missing field `name`"},
      {"attendees null", with("attendees", nullptr), "invalid type: null, expected a sequence"},
      {"all_day as string", with("all_day", "true"), R"(invalid type: string "true", expected a boolean)"},
      {"organizer a string", with("organizer", "al@x"), R"(invalid type: string "al@x", expected struct Address)"},
      {"color a number", with("color", 1), "invalid type: integer `1`, expected a string"},
      {"size negative", with("attachments", Json::parse(R"([{"filename":"f","mime_type":"m","size":-1}])")),
       "invalid value: integer `-1`, expected u64"},
      {"size fractional", with("attachments", Json::parse(R"([{"filename":"f","mime_type":"m","size":1.5}])")),
       "invalid type: floating point `1.5`, expected u64"},
      {"size a string", with("attachments", Json::parse(R"([{"filename":"f","mime_type":"m","size":"1"}])")),
       R"(invalid type: string "1", expected u64)"},
      {"attachment without mime_type", with("attachments", Json::parse(R"([{"filename":"f"}])")), "missing field `mime_type`"},
      {"attachment of one", with("attachments", Json::parse(R"([["f"]])")),
       "invalid length 1, expected struct EventAttachment with 5 elements"},
      {"attachment of six", with("attachments", Json::parse(R"([["f","m","","",0,1]])")),
       "invalid length 6, expected fewer elements in array"},
      {"attachment a number", with("attachments", Json::parse("[1]")), "invalid type: integer `1`, expected struct EventAttachment"},
      {"a string", Json("ev"), R"(invalid type: string "ev", expected struct CalendarEvent)"},
      {"array of twelve", Json::parse(R"(["u","c","s","d","l","s","e",false,null,[],null,"st"])"),
       "invalid length 14, expected struct CalendarEvent with 15 elements"},
      {"array of sixteen", Json::parse(R"(["u","c","s","d","l","s","e",false,null,[],null,"st",null,[],"raw",1])"),
       "invalid length 16, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_calendar_event_json(c.value)), c.error) << c.name;
}

// Only `filename` and `mime_type` are needed, in either form. `fileUrl` is an unknown key, so the
// first attachment's url stays empty, and a missing size reads as 0.
TEST(CalendarEventJson, AttachmentForms) {
  auto r = read_event_attachment_list_json(
      Json::parse(R"([{"filename":"f","mime_type":"m","fileUrl":"https://x"},["g","n"],{"filename":"h","mime_type":"o","size":1024}])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<EventAttachment>{{"f", "m", "", "", 0}, {"g", "n", "", "", 0}, {"h", "o", "", "", 1024}}));
}

// Gives all fifteen elements, with the organizer, the attendee and the attachment as arrays too.
// `ical_raw` is last and required, so the array form cannot be cut short.
TEST(CalendarEventJson, ArrayFormOfFifteen) {
  auto r = read_calendar_event_json(
      Json::parse(R"(["u","c","s","d","l","s","e",true,null,[["A","a@x"]],["O","o@x"],"st","red",[["f","m"]],"raw"])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->organizer, std::optional<Address>(Address{"O", "o@x"}));
  EXPECT_EQ(r->color, std::optional<std::string>("red"));
  EXPECT_EQ(r->ical_raw, "raw");
}

// An unset organizer is written as null and an empty list as `[]`; neither helper leaves its key
// out. Each helper sets a fixed key, and sorting puts `attachments` first.
TEST(CalendarEventJson, MemberHelpers) {
  Json o;
  json_object_put_organizer(o, std::nullopt);
  json_object_put_event_attachments(o, {});
  EXPECT_EQ(json_value_to_text(o), R"({"attachments":[],"organizer":null})");
}

}  // namespace
