// Updating a stored iCalendar object: the master's written properties are
// replaced, everything else stays.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "dav/ical_merge.hpp"
#include "dav/ical_write.hpp"

namespace velto::dav {
namespace {

// Long lines are folded in the output, so a plain find could miss text split by a fold. Removing
// each CRLF with the one blank after it restores whole lines.
std::string unfolded(std::string text) { return std::regex_replace(text, std::regex("\r\n[ \t]"), ""); }

// The start has the same digits as the stored one, while the end is an hour later. Location and
// description stay empty, so the merge must remove them from the master.
records::CalendarEvent edited() {
  records::CalendarEvent ev;
  ev.uid = "m1";
  ev.summary = "New title";
  ev.start = "20240105T090000";
  ev.end = "20240105T110000";
  ev.attendees = {{"Ann", "ANN@example.org"}, {"", "bob@example.org"}};
  return ev;
}

TEST(IcalMerge, MasterRewrittenRestKept) {
  // The override stands before the master, so taking the first VEVENT would edit the wrong one.
  // The master is the block without RECURRENCE-ID.
  const std::string stored =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:m1\r\nRECURRENCE-ID:20240112T090000\r\nSUMMARY:Override\r\n"
      "DTSTART:20240112T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:m1\r\nSUMMARY:Old title\r\nLOCATION:Room 1\r\n"
      "DTSTART;TZID=Europe/Berlin:20240105T090000\r\nDTEND;TZID=Europe/Berlin:20240105T100000\r\n"
      "EXDATE;TZID=Europe/Berlin:20240119T090000\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.org\r\n"
      "ATTENDEE;PARTSTAT=DECLINED:mailto:carl@example.org\r\n"
      "X-UNKNOWN;P=1:keep me\r\n"
      "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nDESCRIPTION:alarm text\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string out = unfolded(merge_event_into_ics(stored, edited(), 0));
  // An unchanged start keeps its TZID, while the changed end is written anew without one. Ann is
  // matched despite the upper-case address, so her PARTSTAT survives. The stamp argument 0 gives
  // the 1970 DTSTAMP.
  for (const char* kept :
       {"BEGIN:VTIMEZONE", "RECURRENCE-ID:20240112T090000", "SUMMARY:Override", "DTSTART:20240112T100000",
        "DTSTART;TZID=Europe/Berlin:20240105T090000", "EXDATE;TZID=Europe/Berlin:20240119T090000",
        "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.org", "X-UNKNOWN;P=1:keep me", "TRIGGER:-PT5M",
        "DESCRIPTION:alarm text", "SUMMARY:New title", "DTEND:20240105T110000", "ATTENDEE:mailto:bob@example.org",
        "DTSTAMP:19700101T000000Z"})
    EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
  for (const char* gone : {"SUMMARY:Old title", "LOCATION:Room 1", "DTEND;TZID", "carl@example.org"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
  // The alarm's DESCRIPTION is not the event's: the event has none and the alarm keeps its own.
  EXPECT_EQ(out.find("BEGIN:VEVENT\r\nUID:m1\r\nRECURRENCE-ID"), out.find("BEGIN:VEVENT"));
}

TEST(IcalMerge, NothingReadableGivesTheWritersObject) {
  const records::CalendarEvent ev = edited();
  // The last text has a VEVENT that never ends, which counts as unreadable too. Both calls take
  // the stamp 42, since differing DTSTAMP lines would break the comparison.
  for (const char* stored : {"", "garbage", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m1\r\n"})
    EXPECT_EQ(merge_event_into_ics(stored, ev, 42), build_vevent_ics(ev, 42)) << stored;
}

}  // namespace
}  // namespace velto::dav
