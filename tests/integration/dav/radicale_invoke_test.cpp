// The calendar commands through velto-invoke against Debian's Radicale:
// listing with colours, creating, updating and deleting events, a weekly rule
// expanded on this side, and an update that keeps what the record cannot carry.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "integration/dav/dav_test_support.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

// Runs the caldav_* commands in a separate velto-invoke process against a Radicale server and
// checks the reply text as well as the .ics files in the server's storage. SetUp makes a calendar
// under a unique name, stores two account rows in a temporary home and then starts the process.
// Tests send commands through call() and read the result back through events(), which parses the
// listing for a date range. Some tests go round the commands and read or write the calendar folder
// directly, to see what the server really holds.
constexpr const char* kAccount = "cal1";

class RadicaleInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    http::global_init();
    auto facts = radicale_facts();
    ASSERT_TRUE(facts) << facts.error().message;
    facts_ = *facts;
    name_ = unique_name("cal");
    // The collection is created in the server's storage, not through a command.
    // CalendarsWithColour expects this name and colour back unchanged, including the trailing "ff"
    // of the colour.
    folder_ = make_calendar(facts_.storage, facts_.user, name_,
                            R"({"tag": "VCALENDAR", "D:displayname": "Work", "ICAL:calendar-color": "#00aa00ff"})");
    // The calendar id is the collection's full URL and has to end in a slash: expected error texts
    // append the resource name straight to it, as in calendar_id_ + "meeting-1%40example.org.ics".
    calendar_id_ = facts_.url + "/" + facts_.user + "/" + name_ + "/";

    records::AccountConfig dav;
    dav.id = kAccount;
    dav.username = facts_.user;
    dav.password = facts_.password;
    dav.caldav_url = facts_.url + "/" + facts_.user + "/";
    ASSERT_TRUE(store_account_row(home_, dav));
    // This account has no caldav_url. AccountsWithoutCalendarAddress uses it to tell "no address
    // configured" apart from "no such account".
    records::AccountConfig plain;
    plain.id = "nodav";
    plain.username = "x";
    ASSERT_TRUE(store_account_row(home_, plain));

    // Started last, so that both account rows are already in the home when the process comes up.
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  InvokeDriver::Reply call(std::string_view cmd, const json& args) {
    auto reply = driver_->call(cmd, args);
    EXPECT_TRUE(reply.has_value()) << cmd << " got no reply";
    return reply.value_or(InvokeDriver::Reply{});
  }

  // Bounds are passed on as given, and the tests use both "2024-01-01T00:00:00Z" and the short
  // "20240101". An error reply is recorded as a failure and becomes an empty array, so the error
  // text is never handed to the JSON parser.
  json events(std::string_view from, std::string_view to) {
    auto reply = call("caldav_get_events", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"from", from},
                                            {"to", to}});
    EXPECT_TRUE(reply.ok) << reply.err;
    return reply.ok ? json::parse(reply.ok_text) : json::array();
  }

  RadicaleFacts facts_;
  std::string name_;
  std::filesystem::path folder_;
  std::string calendar_id_;
  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(RadicaleInvoke, CalendarsWithColour) {
  auto reply = call("caldav_get_calendars", {{"accountId", kAccount}});
  ASSERT_TRUE(reply.ok) << reply.err;
  const json list = json::parse(reply.ok_text);
  bool mine = false;
  bool personal = false;
  for (const json& c : list) {
    if (c["id"] == calendar_id_) {
      mine = true;
      EXPECT_EQ(c["name"], "Work");
      EXPECT_EQ(c["color"], "#00aa00ff");
      EXPECT_EQ(c["writable"], true);
    }
    // SetUp does not create this calendar or the contacts collection below; the test relies on the
    // server already holding them for this user.
    if (c["id"] == facts_.url + "/" + facts_.user + "/calendar/") {
      personal = true;
      EXPECT_EQ(c["name"], "Personal");
      EXPECT_EQ(c["color"], "#ff8800");
    }
    EXPECT_NE(c["id"], facts_.url + "/" + facts_.user + "/contacts/") << "an address book is not a calendar";
  }
  // The checks inside the loop run only for entries that were found, so an empty list would pass
  // them all. These two flags make a missing calendar fail.
  EXPECT_TRUE(mine) << reply.ok_text;
  EXPECT_TRUE(personal) << reply.ok_text;
  // Keys in byte order, every key present.
  EXPECT_NE(reply.ok_text.find(R"({"color":"#ff8800","id":")"), std::string::npos) << reply.ok_text;

  // The trace went to the private temporary folder, readable by this user only, without the password.
  const auto trace = home_.cache() / "velto-offline" / "tmp" / "caldav-debug.log";
  ASSERT_TRUE(std::filesystem::exists(trace));
  // The mask leaves the nine read, write and execute bits, and the comparison is exact: 0600
  // passes, while 0640 or 0700 fails.
  EXPECT_EQ(std::filesystem::status(trace).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string text = read_file(trace);
  EXPECT_NE(text.find("[get_calendars] returning"), std::string::npos);
  EXPECT_EQ(text.find(facts_.password), std::string::npos);
}

TEST_F(RadicaleInvoke, CreateWithAndWithoutUid) {
  const json with_uid = event_json("meeting-1@example.org", "Planning", "20240110T090000Z", "20240110T100000Z");
  auto created = call("caldav_create_event", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"event", with_uid}});
  ASSERT_TRUE(created.ok) << created.err;
  EXPECT_EQ(created.ok_text, R"("meeting-1@example.org")");
  // The UID line carries the UID as is (the resource name percent-encoded, see the 412 text below).
  const std::string stored = read_file(folder_ / "meeting-1@example.org.ics");
  EXPECT_NE(stored.find("UID:meeting-1@example.org"), std::string::npos) << stored;

  // The same UID leads to the same resource name, so the second create has to be refused instead
  // of overwriting the first event. In the URL the "@" is written as %40, although the file on
  // disk has a plain "@". rfind(prefix, 0) == 0 means "starts with", which leaves the server's own
  // response body after the colon out of the comparison.
  auto again = call("caldav_create_event", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"event", with_uid}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.err.rfind("create_event PUT " + calendar_id_ + "meeting-1%40example.org.ics → 412 Precondition Failed:", 0),
            0u)
      << again.err;

  auto fresh = call("caldav_create_event", {{"accountId", kAccount},
                                            {"calendarId", calendar_id_},
                                            {"event", event_json("", "No uid", "20240111T090000Z", "20240111T100000Z")}});
  ASSERT_TRUE(fresh.ok) << fresh.err;
  const std::string uid = json::parse(fresh.ok_text);
  // An empty UID in the record makes the command generate one. The pattern is that of a random
  // (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(uid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uid;
  EXPECT_TRUE(std::filesystem::exists(folder_ / (uid + ".ics")));

  const json listed = events("2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  // Three creates were sent but two events are listed, so the refused one left nothing behind.
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  for (const json& e : listed) {
    EXPECT_EQ(e["calendar_id"], calendar_id_);
    EXPECT_TRUE(e["color"].is_null());
  }
}

TEST_F(RadicaleInvoke, UpdateDeleteAndUnknownUid) {
  const json ev = event_json("upd-1", "Before", "20240115T090000Z", "20240115T100000Z");
  ASSERT_TRUE(call("caldav_create_event", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"event", ev}}).ok);

  json changed = ev;
  changed["summary"] = "After";
  // The uid argument selects the event; the uid inside the record must not rename it. The listing
  // below therefore still has to show "upd-1" next to the new summary.
  changed["uid"] = "ignored-own-uid";
  auto updated = call("caldav_update_event",
                      {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"uid", "upd-1"}, {"event", changed}});
  ASSERT_TRUE(updated.ok) << updated.err;
  EXPECT_EQ(updated.ok_text, "null");
  const json listed = events("20240101", "20240201");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["summary"], "After");
  EXPECT_EQ(listed[0]["uid"], "upd-1");

  auto missing = call("caldav_update_event",
                      {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"uid", "nope"}, {"event", changed}});
  EXPECT_EQ(missing.err, "update_event: UID nope not found in " + calendar_id_);
  auto missing_delete =
      call("caldav_delete_event", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"uid", "nope"}});
  EXPECT_EQ(missing_delete.err, "delete_event: UID nope not found in " + calendar_id_);

  auto deleted = call("caldav_delete_event", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"uid", "upd-1"}});
  ASSERT_TRUE(deleted.ok) << deleted.err;
  EXPECT_EQ(deleted.ok_text, "null");
  EXPECT_TRUE(events("20240101", "20240201").empty());
}

TEST_F(RadicaleInvoke, WeeklyRuleExpandedHere) {
  // Ten weekly occurrences from 1 January 2024 run to 4 March, but the range asked for ends on 31
  // January. That leaves the 1st, 8th, 15th, 22nd and 29th, hence five entries from one stored
  // event.
  const json ev = event_json("weekly-1", "Stand-up", "20240101T100000Z", "20240101T101500Z", "FREQ=WEEKLY;COUNT=10");
  ASSERT_TRUE(call("caldav_create_event", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"event", ev}}).ok);
  const json listed = events("2024-01-01T00:00:00Z", "2024-01-31T23:59:59Z");
  ASSERT_EQ(listed.size(), 5u) << listed.dump();
  const char* starts[] = {"20240101", "20240108", "20240115", "20240122", "20240129"};
  for (std::size_t i = 0; i < 5; ++i) {
    // The comparison goes by index, so the occurrences have to arrive in ascending order. The
    // first eight characters are the date, and the time of day is not checked.
    EXPECT_EQ(listed[i]["start"].get<std::string>().substr(0, 8), starts[i]) << listed[i].dump();
    EXPECT_EQ(listed[i]["uid"], "weekly-1");
  }
}

TEST_F(RadicaleInvoke, UpdateKeepsTimeZoneAlarmAndOverride) {
  // An event as another client might have stored it. COUNT=4 gives 5, 12, 19 and 26 January;
  // EXDATE removes the 12th, and the second VEVENT, with the same UID and a RECURRENCE-ID, moves
  // the 19th from 09:00 to 11:00. The update has to carry over all of this, together with the
  // alarm, the attendee's status and the X- line.
  const std::string stored =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//client//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:keep-1\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Original\r\n"
      "DTSTART;TZID=Europe/Berlin:20240105T090000\r\nDTEND;TZID=Europe/Berlin:20240105T100000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE;TZID=Europe/Berlin:20240112T090000\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.org\r\nX-OTHER-CLIENT:kept\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:keep-1\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240119T090000\r\n"
      "SUMMARY:Moved\r\nDTSTART;TZID=Europe/Berlin:20240119T110000\r\nDTEND;TZID=Europe/Berlin:20240119T120000\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  write_file(folder_ / "keep-1.ics", stored);

  // The times have no zone and repeat the stored wall-clock values. The result must still contain
  // DTSTART;TZID=Europe/Berlin, so an update with an unchanged start may not drop the zone.
  json ev = event_json("keep-1", "Renamed", "20240105T090000", "20240105T100000", "FREQ=WEEKLY;COUNT=4");
  // The attendee has just an address and a name here, so the PARTSTAT=ACCEPTED looked for below
  // can come only from the stored line.
  ev["attendees"] = json::array({{{"email", "ann@example.org"}, {"name", "Ann"}}});
  auto updated =
      call("caldav_update_event", {{"accountId", kAccount}, {"calendarId", calendar_id_}, {"uid", "keep-1"}, {"event", ev}});
  ASSERT_TRUE(updated.ok) << updated.err;

  // Unfolded for the checks.
  std::string text = read_file(folder_ / "keep-1.ics");
  // iCalendar folds long lines with a CRLF followed by a space or tab. Without joining them again,
  // a fold in the middle of a searched string would hide it.
  text = std::regex_replace(text, std::regex("\r\n[ \t]"), "");
  for (const char* kept : {"BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:VALARM", "TRIGGER:-PT15M",
                           "EXDATE;TZID=Europe/Berlin:20240112T090000", "RECURRENCE-ID;TZID=Europe/Berlin:20240119T090000",
                           "SUMMARY:Moved", "DTSTART;TZID=Europe/Berlin:20240105T090000", "X-OTHER-CLIENT:kept",
                           "PARTSTAT=ACCEPTED", "SUMMARY:Renamed"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  // "SUMMARY:Moved" has to survive while "SUMMARY:Original" goes: the new title replaces that of
  // the main event and leaves the moved occurrence alone.
  EXPECT_EQ(text.find("SUMMARY:Original"), std::string::npos) << text;
}

TEST_F(RadicaleInvoke, AccountsWithoutCalendarAddress) {
  auto unknown = call("caldav_get_calendars", {{"accountId", "nobody"}});
  EXPECT_EQ(unknown.err, "account not found");
  // Without a calendar address a read succeeds with an empty list, whereas a change is refused
  // with "not configured". An unknown account is an error even for a read.
  auto listed = call("caldav_get_events", {{"accountId", "nodav"}, {"calendarId", "x"}, {"from", ""}, {"to", ""}});
  ASSERT_TRUE(listed.ok) << listed.err;
  EXPECT_EQ(listed.ok_text, "[]");
  auto refused = call("caldav_delete_event", {{"accountId", "nodav"}, {"calendarId", "x"}, {"uid", "u"}});
  EXPECT_EQ(refused.err, "not configured");
}

TEST_F(RadicaleInvoke, WrongPasswordIsReported) {
  records::AccountConfig bad;
  bad.id = "badpw";
  bad.username = facts_.user;
  bad.password = "wrong";
  bad.caldav_url = facts_.url + "/" + facts_.user + "/";
  ASSERT_TRUE(store_account_row(home_, bad));
  // The row was added after the fixture's process had started, so a second process is started over
  // the same home once the row is there.
  InvokeDriver other(VELTO_INVOKE_PROGRAM, home_);
  ASSERT_TRUE(other.started());
  auto reply = other.call("caldav_get_events",
                          {{"accountId", "badpw"}, {"calendarId", calendar_id_}, {"from", "20240101"}, {"to", "20240201"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->err.rfind("REPORT " + calendar_id_ + " → 401 Unauthorized:", 0), 0u) << reply->err;
}

}  // namespace
}  // namespace velto::test
