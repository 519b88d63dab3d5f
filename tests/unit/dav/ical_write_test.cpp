// iCalendar event writing, and events written then read back.
#include "dav/ical_write.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dav/content_lines.hpp"
#include "dav/debug_log.hpp"
#include "dav/ical_read.hpp"
#include "ical_test_helpers.hpp"

namespace velto::dav {
namespace {

using testing::captured;
using testing::crlf;
using testing::TraceCapture;

// The value is in milliseconds. Passing a fixed stamp makes the whole output predictable, so tests
// can compare it as text.
constexpr std::int64_t kStamp = 1736933405000;  // 2025-01-15 09:30:05 UTC

// The physical lines between BEGIN:VEVENT and END:VEVENT, without the UID and DTSTAMP lines.
std::vector<std::string> body_lines(const std::string& ics) {
  // Folded lines are joined by unfold_lines first, so each returned entry is a complete property
  // however long it is.
  std::vector<std::string> out;
  for (const auto& l : unfold_lines(ics)) {
    // Only the start of a line is tested, so a property whose value merely contains "UID:" is
    // kept. The calendar header lines are left out as well.
    if (l.starts_with("UID:") || l.starts_with("DTSTAMP:") || l.starts_with("BEGIN:") || l.starts_with("END:") ||
        l.starts_with("PRODID:") || l.starts_with("VERSION:") || l.starts_with("CALSCALE:"))
      continue;
    out.push_back(l);
  }
  return out;
}

TEST(BuildVeventIcs, UidOnlyEvent) {
  records::CalendarEvent ev;
  ev.uid = "abc-123";
  // The full text is compared, which fixes the order of the header lines and shows that unset
  // fields leave no line behind.
  EXPECT_EQ(build_vevent_ics(ev, kStamp),
            crlf({"BEGIN:VCALENDAR", "PRODID:-//velto//velto-all//EN", "VERSION:2.0", "CALSCALE:GREGORIAN",
                  "BEGIN:VEVENT", "UID:abc-123", "DTSTAMP:20250115T093005Z", "END:VEVENT", "END:VCALENDAR"}));
}

TEST(BuildVeventIcs, EmptyUidStillWritten) {
  const std::string ics = build_vevent_ics(records::CalendarEvent{}, kStamp);
  // The writer puts out an empty UID rather than refusing the event, although parse_vevent would
  // not accept such a block.
  EXPECT_NE(ics.find("\r\nUID:\r\nDTSTAMP:"), std::string::npos);
}

TEST(BuildVeventIcs, StampUsesTheClock) {
  const std::string ics = build_vevent_ics(records::CalendarEvent{});
  const auto pos = ics.find("DTSTAMP:");
  ASSERT_NE(pos, std::string::npos);
  // Without a stamp argument the exact value cannot be known, so only its shape is checked: eight
  // date digits, T at index 8, six time digits and Z at index 15.
  const std::string stamp = ics.substr(pos + 8, 16);
  EXPECT_EQ(stamp.size(), 16u);
  EXPECT_EQ(stamp[8], 'T');
  EXPECT_EQ(stamp[15], 'Z');
}

TEST(BuildVeventIcs, FreeTextEscapedOtherValuesLiteral) {
  records::CalendarEvent ev;
  ev.uid = "u";
  ev.summary = "a,b;c\\d\ne";
  ev.description = "line1\r\nline2";
  ev.location = "Room 1, Floor 2";
  ev.status = "X,Y;Z\\";
  ev.recurrence = "FREQ=WEEKLY;BYDAY=MO,WE";
  ev.start = "20240115T100000";
  ev.end = "20240115T110000Z";
  // A CRLF in free text becomes one \n escape, not two. Status and rule keep their commas,
  // semicolons and backslashes, matching the reader, which does not unescape them. The lines
  // follow the writer's own order, not the order in which the fields were set.
  EXPECT_EQ(body_lines(build_vevent_ics(ev, kStamp)),
            (std::vector<std::string>{"SUMMARY:a\\,b\\;c\\\\d\\ne", "DESCRIPTION:line1\\nline2",
                                      "LOCATION:Room 1\\, Floor 2", "DTSTART:20240115T100000",
                                      "DTEND:20240115T110000Z", "RRULE:FREQ=WEEKLY;BYDAY=MO,WE", "STATUS:X,Y;Z\\"}));
}

TEST(BuildVeventIcs, EmptyRecurrenceNotWritten) {
  records::CalendarEvent ev;
  // Recurrence is optional, and a value that is present but empty is treated like none, so no bare
  // RRULE line appears.
  ev.recurrence = "";
  EXPECT_EQ(build_vevent_ics(ev, kStamp).find("RRULE"), std::string::npos);
}

struct AllDayCase {
  const char* name;
  friend void PrintTo(const AllDayCase& c, std::ostream* os) { *os << c.name; }
  std::string start, end;
  std::vector<std::string> lines;
};
class AllDayWriteTest : public ::testing::TestWithParam<AllDayCase> {};
TEST_P(AllDayWriteTest, WritesDatePart) {
  // The all_day flag alone selects the VALUE=DATE form. Any time part is cut off, so
  // "20240115T100000Z" is written as 20240115, and an empty end writes no DTEND.
  records::CalendarEvent ev;
  ev.all_day = true;
  ev.start = GetParam().start;
  ev.end = GetParam().end;
  EXPECT_EQ(body_lines(build_vevent_ics(ev, kStamp)), GetParam().lines);
}
INSTANTIATE_TEST_SUITE_P(
    Table, AllDayWriteTest,
    ::testing::Values(
        AllDayCase{"consecutive_dates", "20240115", "20240116",
                   {"DTSTART;VALUE=DATE:20240115", "DTEND;VALUE=DATE:20240116"}},
        AllDayCase{"time_part_cut", "20240115T100000Z", "20240116T000000",
                   {"DTSTART;VALUE=DATE:20240115", "DTEND;VALUE=DATE:20240116"}},
        AllDayCase{"no_end", "20240115", "", {"DTSTART;VALUE=DATE:20240115"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct AddressCase {
  const char* name;
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
  std::string person;
  std::string line;
};
class AttendeeWriteTest : public ::testing::TestWithParam<AddressCase> {};
TEST_P(AttendeeWriteTest, QuotesNameWhenNeeded) {
  // The same name goes through both address properties, so one table covers them. The organizer is
  // set last but written first, hence the indexes below.
  records::CalendarEvent ev;
  ev.attendees.push_back({GetParam().person, "p@example.com"});
  ev.organizer = records::Address{GetParam().person, "o@example.com"};
  const auto lines = body_lines(build_vevent_ics(ev, kStamp));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ORGANIZER" + GetParam().line + ":mailto:o@example.com");
  EXPECT_EQ(lines[1], "ATTENDEE" + GetParam().line + ":mailto:p@example.com");
}
// A comma or colon would end an unquoted parameter value, so such names are quoted. A quoted value
// cannot itself hold a double quote, so those are dropped. Spaces need no quoting, and an empty
// name leaves out CN altogether.
INSTANTIATE_TEST_SUITE_P(Table, AttendeeWriteTest,
                         ::testing::Values(AddressCase{"comma", "Doe, Jane", ";CN=\"Doe, Jane\""},
                                           AddressCase{"colon", "Dr: Who", ";CN=\"Dr: Who\""},
                                           AddressCase{"quotes_dropped", "Jane \"JJ\" Doe", ";CN=Jane JJ Doe"},
                                           AddressCase{"spaces_bare", "Jane Doe", ";CN=Jane Doe"},
                                           AddressCase{"empty_name", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuildVeventIcs, EmptyOrganizerEmailEndsInMailto) {
  records::CalendarEvent ev;
  // An organizer that is present but blank still gets its line; only an absent one is left out.
  ev.organizer = records::Address{"", ""};
  EXPECT_EQ(body_lines(build_vevent_ics(ev, kStamp)), std::vector<std::string>{"ORGANIZER:mailto:"});
}

TEST(QuoteParamValue, Table) {
  EXPECT_EQ(quote_param_value("plain"), "plain");
  EXPECT_EQ(quote_param_value("a;b"), "\"a;b\"");
  EXPECT_EQ(quote_param_value("\"x\""), "x");
  // Quotes inside the value are removed before the need for quoting is judged. "x" therefore comes
  // out bare, while x,y is wrapped again because of its comma.
  EXPECT_EQ(quote_param_value("\"x,y\""), "\"x,y\"");
  EXPECT_EQ(quote_param_value(""), "");
}

TEST(BuildVeventIcs, AttachmentsAndTheirTrace) {
  TraceCapture trace;
  records::CalendarEvent ev;
  ev.uid = "u1";
  // The URL wins when an attachment has both a URL and inline data. Line breaks and spaces are
  // removed from base64 text before writing, and an entry with neither source produces no ATTACH
  // line.
  ev.attachments = {
      {"both.pdf", "application/pdf", "https://h/both.pdf", "QUJD", 3},
      {"a;b.png", "image/png", "", "QU\r\nJD RA==", 6},
      {"", "", "", "", 0},
      {"", "", "https://h/x", "", 0},
  };
  EXPECT_EQ(body_lines(build_vevent_ics(ev, kStamp)),
            (std::vector<std::string>{
                "ATTACH;FMTTYPE=application/pdf;FILENAME=both.pdf:https://h/both.pdf",
                "ATTACH;FMTTYPE=image/png;ENCODING=BASE64;VALUE=BINARY;FILENAME=\"a;b.png\":QUJDRA==",
                "ATTACH:https://h/x",
            }));
  // The trace describes the input rather than the output: it counts 4 attachments although 3 lines
  // are written. It also gives 11 as the inline length, which is before the CRLF and the space are
  // removed and 8 characters remain.
  EXPECT_EQ(captured(), (std::vector<std::string>{
                            "[build_vevent_ics] uid=u1 writing 4 attachments\n",
                            "  ATTACH filename=both.pdf mime=application/pdf url_len=18 inline_len=4\n",
                            "  ATTACH filename=a;b.png mime=image/png url_len=0 inline_len=11\n",
                            "  ATTACH filename= mime= url_len=0 inline_len=0\n",
                            "  ATTACH filename= mime= url_len=11 inline_len=0\n",
                        }));
}

TEST(BuildVeventIcs, LongLinesFoldedFixedLinesNot) {
  records::CalendarEvent ev;
  ev.uid = "u";
  // Both values are far longer than one line may be, so each has to be folded several times.
  ev.description = std::string(200, 'd');
  ev.attachments = {{"f.bin", "", "", std::string(300, 'A'), 225}};
  const std::string ics = build_vevent_ics(ev, kStamp);
  std::size_t pos = 0;
  while (pos < ics.size()) {
    const auto end = ics.find("\r\n", pos);
    // This has to stop the test: with no CRLF found, end would be npos and the addition below
    // would wrap around, so the loop might never finish.
    ASSERT_NE(end, std::string::npos);
    // The limit of 75 counts bytes without the CRLF, and continuation lines include their leading
    // blank in it.
    EXPECT_LE(end - pos, 75u);
    pos = end + 2;
  }
  EXPECT_TRUE(ics.ends_with("END:VEVENT\r\nEND:VCALENDAR\r\n"));
}

// Values written without escaping cannot add lines of their own.
TEST(BuildVeventIcs, CrLfInLiteralValuesCannotInjectProperties) {
  records::CalendarEvent ev;
  ev.uid = "u\r\nATTENDEE:mailto:evil@x";
  ev.status = "CONFIRMED\r\nEND:VEVENT\r\nBEGIN:VEVENT";
  ev.recurrence = "FREQ=DAILY\nX-EVIL:1";
  ev.start = "20240101\r\nX-A:1";
  ev.end = "20240102\nX-B:1";
  ev.organizer = records::Address{"Boss\r\nX-C:1", "b@x\r\nX-D:1"};
  ev.attendees = {{"", "a@x\nX-E:1"}};
  ev.attachments = {{"f\r\nX-F:1", "text/plain\r\nX-G:1", "https://h/\r\nX-H:1", "", 0}};
  const std::string ics = build_vevent_ics(ev, kStamp);
  const auto lines = unfold_lines(ics);
  // After unfolding, each entry is one property. A line starting with X- could only come from a
  // line break that survived inside one of the values above.
  for (const auto& l : lines) {
    EXPECT_FALSE(l.starts_with("X-")) << l;
    EXPECT_FALSE(l.starts_with("ATTENDEE:mailto:evil")) << l;
  }
  int begins = 0;
  // The comparison binds tighter than +=, so each match adds 1. More than one would mean that the
  // status text had opened a second event.
  for (const auto& l : lines) begins += l == "BEGIN:VEVENT";
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(split_vevent_blocks(ics).size(), 1u);
}

// The values are picked so that they can survive the trip unchanged. The summary breaks its line
// with a bare LF, since a CRLF would come back as LF, and no name contains a double quote, since
// the writer drops those.
records::CalendarEvent sample_event() {
  records::CalendarEvent ev;
  ev.uid = "round-trip-1@velto";
  ev.calendar_id = "https://dav.example/cal/work/";
  ev.summary = "Planning, Q1; \"big\" \\ meeting\nsecond line";
  ev.description = std::string(120, 'x') + " \xE2\x82\xAC\xE2\x82\xAC with a long tail of text";
  ev.location = "Room 4.01, Main St.";
  ev.start = "20240115T100000Z";
  ev.end = "20240115T113000Z";
  ev.recurrence = "FREQ=WEEKLY;COUNT=5;BYDAY=MO,WE";
  ev.status = "CONFIRMED";
  ev.organizer = records::Address{"Boss, The", "boss@example.com"};
  ev.attendees = {{"Jane Doe", "jane@example.com"}, {"", "bob@example.com"}, {"Dr: Who", "who@example.com"}};
  // Inline sizes must agree with what the reader computes from the text length: 100 * 3 / 4 = 75
  // and 4 * 3 / 4 = 3. The linked file has size 0, as the reader sets no size for a URL.
  ev.attachments = {{"agenda.pdf", "application/pdf", "https://files.example/agenda.pdf", "", 0},
                    {"notes; v2.txt", "text/plain", "", std::string(100, 'Q'), 75},
                    {"attachment-3.bin", "", "", "QUJD", 3}};
  return ev;
}

TEST(EventRoundTrip, WrittenThenReadGivesEqualEvent) {
  const records::CalendarEvent ev = sample_event();
  const std::string ics = build_vevent_ics(ev, kStamp);
  const auto blocks = split_vevent_blocks(ics);
  ASSERT_EQ(blocks.size(), 1u);
  // The calendar id is not part of the written text, so the reader has to be given it for the
  // events to compare equal.
  auto back = parse_vevent(blocks[0], ev.calendar_id);
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(back->ical_raw.find("UID:round-trip-1@velto"), std::string::npos);
  back->ical_raw = ev.ical_raw;  // the reader keeps the block text itself
  EXPECT_EQ(*back, ev);
}

TEST(EventRoundTrip, AllDayEvent) {
  records::CalendarEvent ev;
  ev.uid = "day";
  ev.calendar_id = "c";
  // Plain eight-digit dates come back unchanged because there is no time part to cut. The flag is
  // restored from the VALUE=DATE parameter on DTSTART.
  ev.start = "20240229";
  ev.end = "20240301";
  ev.all_day = true;
  auto back = parse_vevent(split_vevent_blocks(build_vevent_ics(ev, kStamp)).at(0), "c");
  ASSERT_TRUE(back.has_value());
  // The original event never had raw text, so the block kept by the reader is cleared before
  // comparing.
  back->ical_raw.clear();
  EXPECT_EQ(*back, ev);
}

}  // namespace
}  // namespace velto::dav
