// Calendar API JSON forms: list entries, event items, the writer's object
// and the merge that keeps what the writer does not send.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dav/google_events.hpp"

namespace velto::dav {
namespace {

using nlohmann::json;

// The last field of the wanted value is true for the roles "owner" and "writer". The match is
// case-sensitive, so "Owner" gives false, as does a missing role. An empty summaryOverride falls
// through to summary, but an empty summary is used as it is and does not fall back to the id. An
// empty backgroundColor is kept as "", while a missing one gives nullopt.
TEST(GoogleEvents, CalendarEntries) {
  struct Case {
    const char* name;
    json entry;
    std::optional<CalendarInfo> want;
  };
  const Case cases[] = {
      {"override wins", {{"id", "a"}, {"summaryOverride", "Mine"}, {"summary", "S"}, {"accessRole", "owner"}},
       CalendarInfo{"a", "Mine", std::nullopt, true}},
      {"empty override falls to summary", {{"id", "a"}, {"summaryOverride", ""}, {"summary", "S"}, {"accessRole", "writer"}},
       CalendarInfo{"a", "S", std::nullopt, true}},
      {"no names: the id", {{"id", "a"}, {"backgroundColor", ""}}, CalendarInfo{"a", "a", "", false}},
      {"empty summary kept", {{"id", "a"}, {"summary", ""}, {"accessRole", "Owner"}}, CalendarInfo{"a", "", std::nullopt, false}},
      {"no id", {{"summary", "S"}}, std::nullopt},
      {"empty id", {{"id", ""}}, std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(google_calendar_from_entry(c.entry), c.want) << c.name;
}

TEST(GoogleEvents, EventItems) {
  const json timed = {{"iCalUID", "u1"},
                      {"summary", "S"},
                      {"status", "Cancelled"},
                      {"start", {{"dateTime", "2024-01-15T10:00:00+01:00"}}},
                      {"end", {{"dateTime", "2024-01-15T11:00:00+01:00"}}},
                      {"colorId", "10"},
                      {"organizer", {{"email", "o@x"}}},
                      {"attendees", json::array({{{"displayName", "A"}, {"email", "a@x"}}, 5})},
                      {"attachments", json::array({{{"fileUrl", "https://f"}}})}};
  auto ev = google_event_from_item(timed, "cal");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->uid, "u1");
  EXPECT_EQ(ev->calendar_id, "cal");
  // The offset is taken off and the result is written in compact UTC form: 10:00 at +01:00 becomes
  // 090000Z.
  EXPECT_EQ(ev->start, "20240115T090000Z");
  EXPECT_EQ(ev->end, "20240115T100000Z");
  EXPECT_FALSE(ev->all_day);
  // Only the exact lowercase "cancelled" makes an item be skipped, as the table below shows.
  // "Cancelled" passes that check and is then upper-cased.
  EXPECT_EQ(ev->status, "CANCELLED");
  EXPECT_EQ(ev->color, std::optional<std::string>("#51b749"));
  ASSERT_TRUE(ev->organizer);
  EXPECT_EQ(ev->organizer->email, "o@x");
  ASSERT_EQ(ev->attendees.size(), 2u);
  // The attendee 5 is not an object. It still takes a place in the list, as an empty address, so
  // the count stays 2.
  EXPECT_EQ(ev->attendees[1], (records::Address{"", ""}));
  ASSERT_EQ(ev->attachments.size(), 1u);
  // The attachment has only a fileUrl, so its name is the fixed fallback.
  EXPECT_EQ(ev->attachments[0].filename, "attachment");
  EXPECT_EQ(ev->attachments[0].url, "https://f");
  EXPECT_EQ(ev->recurrence, std::nullopt);

  // The id is a number here. A present id is enough for the item to be accepted, but only text is
  // copied, so uid ends up empty. An item with neither iCalUID nor id is refused, as the last
  // skipped case shows.
  const json all_day = {{"id", 7}, {"start", {{"date", "2024-01-15"}}}, {"end", {{"date", "2024-01-16"}}}};
  auto day = google_event_from_item(all_day, "cal");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->uid, "");
  EXPECT_EQ(day->start, "20240115");
  EXPECT_EQ(day->end, "20240116");
  EXPECT_TRUE(day->all_day);
  EXPECT_EQ(day->status, "CONFIRMED");

  // Start and end must both be present and of the same kind; a date paired with a dateTime gives
  // no event.
  const std::pair<const char*, json> skipped[] = {
      {"cancelled", {{"id", "x"}, {"status", "cancelled"}, {"start", {{"date", "2024-01-15"}}}, {"end", {{"date", "2024-01-16"}}}}},
      {"date start, dateTime end", {{"id", "x"}, {"start", {{"date", "2024-01-15"}}}, {"end", {{"dateTime", "2024-01-16T00:00:00Z"}}}}},
      {"no end", {{"id", "x"}, {"start", {{"date", "2024-01-15"}}}}},
      {"no uid source", {{"start", {{"date", "2024-01-15"}}}, {"end", {{"date", "2024-01-16"}}}}},
  };
  for (const auto& [name, item] : skipped) EXPECT_FALSE(google_event_from_item(item, "cal")) << name;
}

TEST(GoogleEvents, Colours) {
  // Ids are looked up as exact text: "01" is not read as 1, and the JSON number 5 is not accepted
  // in place of "5".
  const std::pair<json, std::optional<std::string>> ids[] = {
      {"10", "#51b749"}, {"1", "#a4bdfc"}, {"0", std::nullopt}, {"12", std::nullopt}, {"01", std::nullopt}, {5, std::nullopt}};
  for (const auto& [id, want] : ids) EXPECT_EQ(google_color_of_id(id), want) << id.dump();
  // Letter case is ignored in this direction, but the whole string must match, so a trailing space
  // or an added alpha part finds nothing.
  const std::pair<const char*, std::optional<std::string>> colours[] = {
      {"#51B749", "10"}, {"#51b749", "10"}, {"#51b749 ", std::nullopt}, {"#51b749ff", std::nullopt}, {"green", std::nullopt}};
  for (const auto& [colour, want] : colours) EXPECT_EQ(google_color_id_of(colour), want) << colour;
}

TEST(GoogleEvents, WriterObject) {
  records::CalendarEvent ev;
  ev.uid = "u";
  ev.summary = "S";
  // The start has dashes and the end has none; both must come out as dashed dates.
  ev.start = "2025-03-10";
  ev.end = "20250311";
  ev.all_day = true;
  ev.attendees = {{"", "a@x"}, {"B", "b@x"}};
  ev.color = "#DC2127";
  ev.recurrence = "FREQ=DAILY";
  // The dump lists keys in alphabetical order, so the text can be compared whole. That also proves
  // that uid and recurrence, though set above, are not sent, and that an empty name leaves out
  // displayName.
  EXPECT_EQ(build_google_event_json(ev).dump(),
            R"({"attendees":[{"email":"a@x"},{"displayName":"B","email":"b@x"}],"colorId":"11",)"
            R"("end":{"date":"2025-03-11"},"start":{"date":"2025-03-10"},"summary":"S"})");
  // Text too short to be split into a date passes through unchanged when all_day is true. For a
  // timed value, unreadable text becomes the epoch instead, as in the "2025031" case.
  EXPECT_EQ(google_event_date("2025", true), json({{"date", "2025"}}));
  EXPECT_EQ(google_event_date("20250310T101500Z", false), json({{"dateTime", "2025-03-10T10:15:00Z"}}));
  EXPECT_EQ(google_event_date("2025031", false), json({{"dateTime", "1970-01-01T00:00:00Z"}}));
  EXPECT_EQ(build_google_event_json(records::CalendarEvent{}).dump(), "{}");
}

TEST(GoogleEvents, MergeKeepsWhatTheWriterDoesNotSend) {
  const json item = {{"id", "g1"},
                     {"iCalUID", "u1"},
                     {"description", "old"},
                     {"recurrence", json::array({"RRULE:FREQ=WEEKLY"})},
                     {"reminders", {{"useDefault", true}}},
                     {"start", {{"dateTime", "2024-01-15T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
                     {"end", {{"dateTime", "2024-01-15T11:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
                     {"attendees", json::array({{{"email", "A@x"}, {"responseStatus", "accepted"}}})}};
  records::CalendarEvent ev;
  ev.summary = "New";
  ev.start = "20240115T090000Z";  // the same moment
  ev.end = "20240115T110000Z";    // an hour later
  ev.attendees = {{"", "a@x"}, {"", "c@x"}};
  const json merged = merge_google_event(item, ev);
  EXPECT_EQ(merged["id"], "g1");
  EXPECT_EQ(merged["summary"], "New");
  // The writer handles description, so an empty one in the event removes the stored text.
  // Recurrence is not sent by the writer and therefore survives.
  EXPECT_FALSE(merged.contains("description"));
  EXPECT_EQ(merged["recurrence"], item["recurrence"]);
  EXPECT_EQ(merged["reminders"], item["reminders"]);
  // 10:00+01:00 and 09:00Z are the same moment, so the stored object stays whole, with its own
  // offset and time zone.
  EXPECT_EQ(merged["start"], item["start"]);
  // The stored end is 10:00Z and the new one 11:00Z, so dateTime is replaced while timeZone is
  // carried over.
  EXPECT_EQ(merged["end"], json({{"dateTime", "2024-01-15T11:00:00Z"}, {"timeZone", "Europe/Berlin"}}));
  // Attendees are matched by email without regard to case. "a@x" finds "A@x" and keeps that stored
  // object with its responseStatus, while "c@x" is added new.
  EXPECT_EQ(merged["attendees"], json::array({{{"email", "A@x"}, {"responseStatus", "accepted"}}, {{"email", "c@x"}}}));

  records::CalendarEvent day;
  day.start = "20240120";
  day.end = "20240121";
  day.all_day = true;
  const json to_day = merge_google_event(item, day);
  // Going from timed to all-day replaces the whole object, so neither dateTime nor timeZone may
  // remain beside date.
  EXPECT_EQ(to_day["start"], json({{"date", "2024-01-20"}}));
  EXPECT_FALSE(to_day.contains("attendees"));
}

}  // namespace
}  // namespace velto::dav
