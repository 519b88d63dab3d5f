// iCalendar event reading: VEVENT blocks and the event fields of one block.
#include "dav/ical_read.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dav/debug_log.hpp"
#include "ical_test_helpers.hpp"

namespace velto::dav {
namespace {

using testing::captured;
using testing::crlf;
using testing::TraceCapture;

// An ASSERT macro returns without a value, so it cannot be used in this non-void helper. On
// failure EXPECT_TRUE records the block, and the caller goes on with an empty event instead of
// reading an empty optional.
records::CalendarEvent must_parse(std::string_view block, std::string_view cal = "cal") {
  auto ev = parse_vevent(block, cal);
  EXPECT_TRUE(ev.has_value()) << block;
  return ev.value_or(records::CalendarEvent{});
}

TEST(SplitVeventBlocks, MasterAndOverridesWithoutTimezone) {
  const std::string text = crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VTIMEZONE", "TZID:Europe/Berlin",
                                 "BEGIN:STANDARD", "DTSTART:19701025T030000", "END:STANDARD", "END:VTIMEZONE",
                                 "BEGIN:VEVENT", "UID:m", "RRULE:FREQ=WEEKLY", "END:VEVENT", "BEGIN:VEVENT",
                                 "UID:m", "RECURRENCE-ID:20240108T090000Z", "END:VEVENT", "begin:vevent", "UID:m",
                                 "RECURRENCE-ID:20240115T090000Z", "end:vevent", "END:VCALENDAR"});
  const auto blocks = split_vevent_blocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  // The input lines end in CRLF, but the lines of a block are joined by a single LF, with none
  // after the last.
  EXPECT_EQ(blocks[0], "BEGIN:VEVENT\nUID:m\nRRULE:FREQ=WEEKLY\nEND:VEVENT");
  EXPECT_EQ(blocks[1], "BEGIN:VEVENT\nUID:m\nRECURRENCE-ID:20240108T090000Z\nEND:VEVENT");
  // BEGIN and END are recognised in any letter case, and the block keeps the case it was written
  // in.
  EXPECT_EQ(blocks[2], "begin:vevent\nUID:m\nRECURRENCE-ID:20240115T090000Z\nend:vevent");
  for (const auto& b : blocks) EXPECT_EQ(b.find("TZID"), std::string::npos);
}

TEST(SplitVeventBlocks, UnterminatedBlockIsDiscarded) {
  // A second BEGIN:VEVENT before any END drops what was gathered so far and starts afresh, so
  // "lost" disappears. The block still open at the end of the text is dropped as well.
  const std::string text = crlf({"BEGIN:VEVENT", "UID:lost", "BEGIN:VEVENT", "UID:kept", "END:VEVENT",
                                 "BEGIN:VEVENT", "UID:dangling"});
  const auto blocks = split_vevent_blocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], "BEGIN:VEVENT\nUID:kept\nEND:VEVENT");
}

TEST(SplitVeventBlocks, NoVeventGivesWholeTextAsOneBlock) {
  const std::string text = crlf({"BEGIN:VCALENDAR", "BEGIN:VTODO", "UID:t", "DTSTART:20240101", "DUE:20240102",
                                 "END:VTODO", "END:VCALENDAR"});
  const auto blocks = split_vevent_blocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  // The fallback hands back the text untouched, with its CRLFs, unlike the LF-joined blocks of the
  // normal path.
  EXPECT_EQ(blocks[0], text);
  // The fallback block is read like an event; DUE is not read.
  const auto ev = must_parse(blocks[0]);
  EXPECT_EQ(ev.uid, "t");
  EXPECT_EQ(ev.start, "20240101");
  EXPECT_EQ(ev.end, "");
}

TEST(ParseVevent, TextThatIsNotIcalendarGivesNothing) {
  // Plain text also comes back as one fallback block, so a non-empty result from the splitter does
  // not mean that an event was found. The parser has to turn it down.
  const auto blocks = split_vevent_blocks("hello world");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FALSE(parse_vevent(blocks[0], "c").has_value());
}

TEST(ParseVevent, FillsTheRecord) {
  const std::string block = crlf({
      "BEGIN:VEVENT",
      "UID:abc\\,def",
      "SUMMARY:Lunch\\, with Bob\\nand\\; friends",
      "DESCRIPTION:Line one\\nLine two",
      "LOCATION:Caf\xC3\xA9 \\\\ bar",
      "DTSTART;TZID=Europe/Berlin:20240115T100000",
      "DTEND;TZID=Europe/Berlin:20240115T110000",
      "RRULE:FREQ=WEEKLY\\;X",
      "STATUS:CONFIRMED\\,",
      "ORGANIZER;CN=First:mailto:first@example.com",
      "ORGANIZER;CN=Boss:MAILTO:boss@example.com",
      "ATTENDEE;CN=\"Doe, Jane\";ROLE=REQ-PARTICIPANT:MAILTO:jane@example.com",
      "ATTENDEE:mailto:bob@example.com",
      "EXDATE:20240122T100000",
      "END:VEVENT",
  });
  const auto ev = must_parse(block, "https://dav.example/cal/");
  // Backslash escapes are undone only in the free-text fields summary, description and location.
  // UID, RRULE and STATUS keep theirs exactly as written.
  EXPECT_EQ(ev.uid, "abc\\,def");
  EXPECT_EQ(ev.calendar_id, "https://dav.example/cal/");
  EXPECT_EQ(ev.summary, "Lunch, with Bob\nand; friends");
  EXPECT_EQ(ev.description, "Line one\nLine two");
  EXPECT_EQ(ev.location, "Caf\xC3\xA9 \\ bar");
  EXPECT_EQ(ev.start, "20240115T100000");
  EXPECT_EQ(ev.end, "20240115T110000");
  EXPECT_FALSE(ev.all_day);
  EXPECT_EQ(ev.recurrence, "FREQ=WEEKLY\\;X");
  EXPECT_EQ(ev.status, "CONFIRMED\\,");
  ASSERT_TRUE(ev.organizer.has_value());
  // With two ORGANIZER lines the later one wins. The mailto: prefix is removed in either letter
  // case.
  EXPECT_EQ(ev.organizer->name, "Boss");
  EXPECT_EQ(ev.organizer->email, "boss@example.com");
  ASSERT_EQ(ev.attendees.size(), 2u);
  // The quotes around CN protect its comma and are not part of the name.
  EXPECT_EQ(ev.attendees[0].name, "Doe, Jane");
  EXPECT_EQ(ev.attendees[0].email, "jane@example.com");
  EXPECT_EQ(ev.attendees[1].name, "");
  EXPECT_EQ(ev.attendees[1].email, "bob@example.com");
  EXPECT_EQ(ev.ical_raw, block);
  EXPECT_FALSE(ev.color.has_value());
  EXPECT_TRUE(ev.attachments.empty());
}

struct AllDayCase {
  const char* name;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case name in its
  // messages instead of the raw bytes of the struct.
  friend void PrintTo(const AllDayCase& c, std::ostream* os) { *os << c.name; }
  std::string dtstart;
  bool all_day;
};
class AllDayTest : public ::testing::TestWithParam<AllDayCase> {};
TEST_P(AllDayTest, OnlyExactUppercaseDateMarksAllDay) {
  // DTEND carries VALUE=DATE in each case, which shows that only DTSTART decides all_day. The
  // parameter name may be in any case, but its value must be exactly DATE.
  const auto ev = must_parse(crlf({"BEGIN:VEVENT", "UID:u", GetParam().dtstart, "DTEND;VALUE=DATE:20240116",
                                   "END:VEVENT"}));
  EXPECT_EQ(ev.all_day, GetParam().all_day);
  EXPECT_EQ(ev.start, "20240115");
  EXPECT_EQ(ev.end, "20240116");
}
// GoogleTest accepts only letters, digits and underscores in the generated test names, so the case
// names keep to those.
INSTANTIATE_TEST_SUITE_P(Table, AllDayTest,
                         ::testing::Values(AllDayCase{"upper", "DTSTART;VALUE=DATE:20240115", true},
                                           AllDayCase{"lower_value", "DTSTART;value=date:20240115", false},
                                           AllDayCase{"lower_param_name", "DTSTART;value=DATE:20240115", true},
                                           AllDayCase{"no_param", "DTSTART:20240115", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseVevent, AllDayIsNeverSetBack) {
  // The second DTSTART replaces the start text, yet the flag set by the first one stays.
  const auto ev = must_parse(
      crlf({"BEGIN:VEVENT", "UID:u", "DTSTART;VALUE=DATE:20240115", "DTSTART:20240116T100000Z", "END:VEVENT"}));
  EXPECT_TRUE(ev.all_day);
  EXPECT_EQ(ev.start, "20240116T100000Z");
}

TEST(ParseVevent, UtcAndFloatingTimesKeptAsWritten) {
  // No time zone conversion takes place: the Z is kept when present and not added when absent.
  EXPECT_EQ(must_parse(crlf({"BEGIN:VEVENT", "UID:u", "DTSTART:20240115T100000Z", "END:VEVENT"})).start,
            "20240115T100000Z");
  EXPECT_EQ(must_parse(crlf({"BEGIN:VEVENT", "UID:u", "DTSTART:20240115T100000", "END:VEVENT"})).start,
            "20240115T100000");
}

TEST(ParseVevent, AlarmPropertiesDoNotLeakIntoEvent) {
  // Alarms are nested here, so a simple inside/outside flag would be cleared by the inner
  // END:VALARM and "still alarm" would become the summary. Nesting depth has to be counted: 1, 2,
  // 1, then 0 before "event summary" is read.
  const auto ev = must_parse(crlf({"BEGIN:VEVENT", "UID:u", "DTSTART:20240101", "DESCRIPTION:event text",
                                   "BEGIN:VALARM", "DESCRIPTION:alarm text", "BEGIN:VALARM", "SUMMARY:deeper",
                                   "END:VALARM", "SUMMARY:still alarm", "END:VALARM", "SUMMARY:event summary",
                                   "END:VEVENT"}));
  EXPECT_EQ(ev.description, "event text");
  EXPECT_EQ(ev.summary, "event summary");
}

TEST(ParseVevent, UnbalancedEndAlarmDoesNotGoNegative) {
  // The stray END lines must leave the depth at 0. If it fell to -2, the later BEGIN:VALARM would
  // bring it to -1 instead of 1, and the alarm's summary could be taken for the event's.
  const auto ev = must_parse(crlf({"BEGIN:VEVENT", "UID:u", "DTSTART:20240101", "END:VALARM", "END:VALARM",
                                   "SUMMARY:read", "BEGIN:VALARM", "SUMMARY:skipped", "END:VALARM", "END:VEVENT"}));
  EXPECT_EQ(ev.summary, "read");
}

TEST(ParseVevent, LinesBeforeBeginAndAfterEndAreIgnored) {
  const auto ev = must_parse(crlf({"UID:before", "SUMMARY:before", "BEGIN:VEVENT", "UID:in", "DTSTART:20240101",
                                   "END:VEVENT", "SUMMARY:after", "UID:after"}));
  EXPECT_EQ(ev.uid, "in");
  EXPECT_EQ(ev.summary, "");
}

TEST(ParseVevent, MissingUidOrStartGivesNothing) {
  EXPECT_FALSE(parse_vevent(crlf({"BEGIN:VEVENT", "DTSTART:20240101", "END:VEVENT"}), "c"));
  EXPECT_FALSE(parse_vevent(crlf({"BEGIN:VEVENT", "UID:u", "END:VEVENT"}), "c"));
  // A UID line with an empty value counts the same as no UID line.
  EXPECT_FALSE(parse_vevent(crlf({"BEGIN:VEVENT", "UID:", "DTSTART:20240101", "END:VEVENT"}), "c"));
}

TEST(ParseVevent, TwoEventsFirstWithoutUidGiveOne) {
  const std::string text = crlf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "DTSTART:20240101", "END:VEVENT",
                                 "BEGIN:VEVENT", "UID:second", "DTSTART:20240102", "END:VEVENT", "END:VCALENDAR"});
  std::vector<records::CalendarEvent> events;
  // This is the usual order of calls: split the text, then parse each block. A block that gives
  // nothing is passed over and does not stop the ones after it.
  for (const auto& b : split_vevent_blocks(text))
    if (auto ev = parse_vevent(b, "c")) events.push_back(*ev);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].uid, "second");
}

TEST(ParseVevent, InlineAttachmentFoldedOverThreeLines) {
  TraceCapture trace;
  // Unfolding removes each line break with the one space after it, leaving 11 + 11 + 9 = 31
  // characters. The space inside the last piece belongs to the value and is removed later, when
  // the base64 text is stored.
  const std::string text = "BEGIN:VEVENT\r\nUID:u\r\nDTSTART:20240101\r\n"
                           "ATTACH;FMTTYPE=image/png;ENCODING=base64;VALUE=binary:iVBORw0KGgo\r\n"
                           " AAAANSUhEUg\r\n"
                           " AAAAAQ AB\r\nEND:VEVENT\r\n";
  const auto ev = must_parse(text);
  ASSERT_EQ(ev.attachments.size(), 1u);
  const auto& a = ev.attachments[0];
  EXPECT_EQ(a.inline_base64, "iVBORw0KGgoAAAANSUhEUgAAAAAQAB");
  // The size is worked out from the length of the text without decoding it: 30 * 3 / 4 gives 22 in
  // integer division.
  EXPECT_EQ(a.size, a.inline_base64.size() * 3 / 4);
  EXPECT_EQ(a.filename, "attachment-1.bin");
  EXPECT_EQ(a.mime_type, "image/png");
  EXPECT_EQ(a.url, "");
  ASSERT_EQ(captured().size(), 2u);
  // Parameters are listed in alphabetical order, not in the order of the line. The length 31 is
  // taken before the inner space is removed, so it is one more than the stored text.
  EXPECT_EQ(captured()[0],
            "[parse_vevent] ATTACH found: params={\"ENCODING\": \"base64\", \"FMTTYPE\": \"image/png\", "
            "\"VALUE\": \"binary\"} value_len=31\n");
  EXPECT_EQ(captured()[1], "[parse_vevent] uid=u returned with 1 attachments\n");
}

TEST(ParseVevent, NoTraceForRejectedOrAttachmentlessEvents) {
  TraceCapture trace;
  // A DTSTART of "1" is accepted, because the parser asks only that the value be present, not that
  // it be a date.
  EXPECT_TRUE(parse_vevent(crlf({"BEGIN:VEVENT", "UID:u", "DTSTART:1", "END:VEVENT"}), "c"));
  EXPECT_FALSE(parse_vevent(crlf({"BEGIN:VEVENT", "DTSTART:1", "END:VEVENT"}), "c"));
  EXPECT_TRUE(captured().empty());
}

struct AttachCase {
  const char* name;
  friend void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }
  std::string line;
  records::EventAttachment expected;
};
class AttachTest : public ::testing::TestWithParam<AttachCase> {};
TEST_P(AttachTest, Reads) {
  // The fixed first attachment puts the tested one in second place, which is why the generated
  // names below are attachment-2.bin: the number is the position in the event.
  const auto ev = must_parse(crlf({"BEGIN:VEVENT", "UID:u", "DTSTART:20240101", "ATTACH:https://x/first.txt",
                                   GetParam().line, "END:VEVENT"}));
  ASSERT_EQ(ev.attachments.size(), 2u);
  EXPECT_EQ(ev.attachments[1], GetParam().expected);
}
// Data is inline when VALUE is BINARY or when ENCODING is B or BASE64 in any letter case;
// otherwise the value is a URL. A URL without a name parameter is named by the text after its last
// slash, which may be empty. FILENAME wins over X-APPLE-FILENAME even when empty. Sizes count
// padding and tabs too: "QUJDRA==" gives 8 * 3 / 4 = 6, and "QU\tJD" gives 5 * 3 / 4 = 3.
INSTANTIATE_TEST_SUITE_P(
    Table, AttachTest,
    ::testing::Values(
        AttachCase{"url_last_segment", "ATTACH;FMTTYPE=application/pdf:https://h/docs/report.pdf",
                   {"report.pdf", "application/pdf", "https://h/docs/report.pdf", "", 0}},
        AttachCase{"url_trailing_slash", "ATTACH:https://h/docs/", {"", "", "https://h/docs/", "", 0}},
        AttachCase{"url_without_slash", "ATTACH:cid:part1", {"cid:part1", "", "cid:part1", "", 0}},
        AttachCase{"url_filename_param", "ATTACH;FILENAME=\"a, b.txt\":https://h/x", {"a, b.txt", "", "https://h/x", "", 0}},
        AttachCase{"empty_filename_blocks_apple", "ATTACH;VALUE=BINARY;FILENAME=;X-APPLE-FILENAME=pic.jpg:QUJD",
                   {"attachment-2.bin", "", "", "QUJD", 3}},
        AttachCase{"apple_filename_when_no_filename", "ATTACH;ENCODING=B;X-APPLE-FILENAME=pic.jpg:QUJD",
                   {"pic.jpg", "", "", "QUJD", 3}},
        AttachCase{"encoding_checked_when_value_not_binary", "ATTACH;VALUE=URI;ENCODING=BASE64:QUJDRA==",
                   {"attachment-2.bin", "", "", "QUJDRA==", 6}},
        AttachCase{"tabs_stay_in_inline_data", "ATTACH;ENCODING=b:QU\tJD", {"attachment-2.bin", "", "", "QU\tJD", 3}},
        AttachCase{"unknown_encoding_is_uri", "ATTACH;ENCODING=8BIT:plain", {"plain", "", "plain", "", 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::dav
