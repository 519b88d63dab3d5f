// Recurrence expansion of masters that a server left unexpanded.
#include "dav/recurrence.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velto::dav {
namespace {

// The range is compared by calendar date, with the last day included. An instance at 09:00 on 31
// January still counts although kJanEnd is midnight at the start of that day, so the tables below
// expect day 31.
constexpr const char* kJanStart = "20240101T000000Z";
constexpr const char* kJanEnd = "20240131T000000Z";

// Builds a master whose record fields and raw block agree on uid, start and rule. extra_lines goes
// into the raw block alone, which is how the EXDATE cases reach the expander; each extra line must
// end in a newline because END:VEVENT follows directly. The end time is not repeated in the raw
// block.
records::CalendarEvent master(std::string start, std::string end, std::string rule, std::string extra_lines = "") {
  records::CalendarEvent ev;
  ev.uid = "m1";
  ev.calendar_id = "cal";
  ev.summary = "Standup";
  ev.start = std::move(start);
  ev.end = std::move(end);
  // The rule is copied rather than moved because the raw block needs it again below. An empty rule
  // still sets the field, so a test that wants an event without a recurrence has to reset it.
  ev.recurrence = rule;
  ev.status = "CONFIRMED";
  ev.attendees = {{"A", "a@x"}};
  // Reads ev.start, since the start parameter has already been moved from.
  ev.ical_raw = "BEGIN:VEVENT\nUID:m1\nDTSTART:" + ev.start + "\nRRULE:" + rule + "\n" + extra_lines + "END:VEVENT";
  return ev;
}

// Keeps the order of the events, so comparing the result also checks ordering and duplicates.
std::vector<std::string> starts(const std::vector<records::CalendarEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.start);
  return out;
}

// Day numbers below ten get a leading zero: 5 becomes 20240105T090000Z.
std::vector<std::string> days(std::initializer_list<int> jan_days, const std::string& suffix = "T090000Z") {
  std::vector<std::string> out;
  for (int d : jan_days) out.push_back("202401" + std::string(d < 10 ? "0" : "") + std::to_string(d) + suffix);
  return out;
}

// 1 January 2024 is a Monday. COUNT counts instances, not weeks: Monday, Wednesday and Friday of
// the first week use up three, and the 8th and 10th complete the five.
TEST(ExpandRecurrences, WeeklyByDayWithCount) {
  const auto out = expand_recurrences(
      {master("20240101T090000Z", "20240101T100000Z", "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=5")}, kJanStart, kJanEnd);
  EXPECT_EQ(starts(out), days({1, 3, 5, 8, 10}));
  for (const auto& e : out) {
    EXPECT_EQ(e.uid, "m1");
    // An instance no longer carries the rule that produced it.
    EXPECT_FALSE(e.recurrence.has_value());
    // The master starts and ends on the same day, so each end is the instance's own date with the
    // master's end time.
    EXPECT_EQ(e.end, e.start.substr(0, 8) + "T100000Z");
    EXPECT_EQ(e.summary, "Standup");
    EXPECT_EQ(e.attendees.size(), 1u);
    EXPECT_EQ(e.ical_raw.substr(0, 12), "BEGIN:VEVENT");
  }
}

// Instances hold their master's raw block and texts without copies of them.
TEST(ExpandRecurrences, InstancesShareTheMastersTexts) {
  const records::CalendarEvent m = master("20240101T090000Z", "20240101T100000Z", "FREQ=DAILY;COUNT=3");
  const auto out = expand_recurrences({m}, kJanStart, kJanEnd);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& e : out) {
    // The braces above copy m into the argument vector, yet the buffers are still those of m.
    // Copying an event must therefore share its texts too, not just the expansion itself.
    EXPECT_EQ(e.ical_raw.data(), m.ical_raw.data());
    EXPECT_EQ(e.summary.data(), m.summary.data());
    EXPECT_EQ(e.calendar_id.data(), m.calendar_id.data());
  }
}

struct RuleCase {
  // Becomes part of the generated test name, so it must be unique within the table and use just
  // letters, digits and underscores.
  const char* name;
  // GoogleTest finds this by argument-dependent lookup. Without it, the parameter would be printed
  // as a dump of its raw bytes.
  friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
  std::string start;
  std::string rule;
  std::vector<std::string> expected;
  // Raw lines for the master, such as an EXDATE. The default lets the other cases leave it out.
  std::string extra = "";
};
class RuleTest : public ::testing::TestWithParam<RuleCase> {};
// The end is left empty here because these cases compare starts alone; how ends are derived has
// its own tests below.
TEST_P(RuleTest, Expands) {
  const auto& p = GetParam();
  EXPECT_EQ(starts(expand_recurrences({master(p.start, "", p.rule, p.extra)}, kJanStart, kJanEnd)), p.expected);
}

// BYDAY acts as a sorted set, so FR,MO,MO gives 1, 5, 8, 12; numeric prefixes are dropped and
// unknown days skipped. An interval that is zero, negative, unreadable or too large to parse
// counts as 1, while a huge readable one yields just the start. COUNT runs from the master's
// start, not from the range: ten days from 25 December end on 3 January, leaving days 1 to 3. A
// malformed COUNT is ignored, so the range ends the series. EXDATE matches by date, whatever its
// time or zone.
INSTANTIATE_TEST_SUITE_P(
    Table, RuleTest,
    ::testing::Values(
        RuleCase{"byday_unsorted_duplicates", "20240101T090000Z", "FREQ=WEEKLY;BYDAY=FR,MO,MO;COUNT=4",
                 days({1, 5, 8, 12})},
        RuleCase{"weekly_monday_after_wednesday_start", "20240103T090000Z", "FREQ=WEEKLY;BYDAY=MO;COUNT=2",
                 days({8, 15})},
        RuleCase{"weekly_without_byday_uses_start_weekday", "20240103T090000Z", "FREQ=WEEKLY;INTERVAL=2",
                 days({3, 17, 31})},
        RuleCase{"weekly_numeric_prefix_ignored", "20240101T090000Z", "FREQ=WEEKLY;BYDAY=1MO,-1FR,XX;COUNT=3",
                 days({1, 5, 8})},
        RuleCase{"weekly_until", "20240101T090000Z", "FREQ=WEEKLY;BYDAY=TU;UNTIL=20240116", days({2, 9, 16})},
        RuleCase{"daily_interval_zero", "20240101T090000Z", "FREQ=DAILY;INTERVAL=0;COUNT=3", days({1, 2, 3})},
        RuleCase{"daily_interval_negative", "20240101T090000Z", "FREQ=DAILY;INTERVAL=-3;COUNT=3", days({1, 2, 3})},
        RuleCase{"daily_interval_text", "20240101T090000Z", "FREQ=DAILY;INTERVAL=x;COUNT=3", days({1, 2, 3})},
        RuleCase{"daily_interval_three", "20240101T090000Z", "FREQ=DAILY;INTERVAL=3;COUNT=4", days({1, 4, 7, 10})},
        RuleCase{"daily_until_with_time", "20240101T090000Z", "FREQ=DAILY;UNTIL=20240105T235959Z",
                 days({1, 2, 3, 4, 5})},
        RuleCase{"daily_count_started_before_range", "20231225T090000Z", "FREQ=DAILY;COUNT=10", days({1, 2, 3})},
        RuleCase{"count_zero", "20240101T090000Z", "FREQ=DAILY;COUNT=0", {}},
        RuleCase{"count_malformed_is_unbounded", "20240129T090000Z", "FREQ=DAILY;COUNT=-1", days({29, 30, 31})},
        RuleCase{"lowercase_keys_and_spaces", "20240101T090000Z", " freq = daily ; count = 2 ", days({1, 2})},
        RuleCase{"last_key_wins", "20240101T090000Z", "FREQ=YEARLY;FREQ=DAILY;COUNT=2", days({1, 2})},
        RuleCase{"exdate", "20240101T090000Z", "FREQ=DAILY;COUNT=4", days({1, 2, 4}), "EXDATE:20240103T090000Z\n"},
        RuleCase{"exdate_with_tzid_and_time", "20240101T090000Z", "FREQ=DAILY;COUNT=4", days({1, 4}),
                 "EXDATE;TZID=Europe/Berlin:20240102T230000,20240103T000000\n"},
        RuleCase{"exdate_outside_range_harmless", "20240130T090000Z", "FREQ=DAILY", days({30, 31}),
                 "EXDATE:20240201\n"},
        RuleCase{"monthly_in_january_range", "20231215T090000Z", "FREQ=MONTHLY", days({15})},
        RuleCase{"hourly_removes_master", "20240101T090000Z", "FREQ=HOURLY;COUNT=3", {}},
        RuleCase{"huge_daily_interval", "20240101T090000Z", "FREQ=DAILY;INTERVAL=9223372036854775807", days({1})},
        RuleCase{"huge_weekly_interval", "20240101T090000Z", "FREQ=WEEKLY;INTERVAL=9223372036854775807",
                 days({1})},
        RuleCase{"huge_monthly_interval", "20240101T090000Z", "FREQ=MONTHLY;INTERVAL=9223372036854775807",
                 days({1})},
        RuleCase{"huge_yearly_interval", "20240101T090000Z", "FREQ=YEARLY;INTERVAL=922337203685477580",
                 days({1})},
        RuleCase{"interval_overflowing_text", "20240101T090000Z", "FREQ=DAILY;INTERVAL=99999999999999999999;COUNT=2",
                 days({1, 2})}),
    [](const auto& info) { return std::string(info.param.name); });

// Each month is worked out from the master's day 31, not from the previous instance. After the
// clamped 29 February the series returns to 31 March instead of staying on the 29th.
TEST(ExpandRecurrences, MonthlyClampsToMonthEnd) {
  const auto out = expand_recurrences({master("20240131", "", "FREQ=MONTHLY;COUNT=5")}, "20240101", "20241231");
  EXPECT_EQ(starts(out), (std::vector<std::string>{"20240131", "20240229", "20240331", "20240430", "20240531"}));
}

// The leap day falls back to 28 February in common years and returns to the 29th in 2028, so here
// too the step starts from the original date.
TEST(ExpandRecurrences, YearlyFromLeapDay) {
  const auto out = expand_recurrences({master("20240229", "", "FREQ=YEARLY;COUNT=5")}, "20240101", "20291231");
  EXPECT_EQ(starts(out), (std::vector<std::string>{"20240229", "20250228", "20260228", "20270228", "20280229"}));
}

TEST(ExpandRecurrences, StepsAreBounded) {
  // An unbounded daily rule across a very long range stops after 10001 steps.
  const auto out = expand_recurrences({master("20000101", "", "FREQ=DAILY")}, "20000101", "99991231");
  // The master's own date is the first step. The last instance is therefore 10000 days after 1
  // January 2000, which is 19 May 2027.
  EXPECT_EQ(out.size(), 10001u);
  EXPECT_EQ(out.back().start, "20270519");
  const auto weekly = expand_recurrences({master("20000103", "", "FREQ=WEEKLY;BYDAY=MO,TU")}, "20000101", "99991231");
  // For a weekly rule a step is a whole week, not an instance: 10001 weeks with two days each give
  // 20002 events.
  EXPECT_EQ(weekly.size(), 20002u);
}

TEST(ExpandRecurrences, RangeAtTheEndOfTime) {
  const auto out = expand_recurrences({master("99991230", "99991231", "FREQ=DAILY")}, "99991201", "99991231");
  EXPECT_EQ(starts(out), (std::vector<std::string>{"99991230", "99991231"}));
  // The one-day span carries the last end beyond year 9999. The date then has a five-digit year
  // with a plus sign: year 10000, month 01, day 01.
  EXPECT_EQ(out.back().end, "+100000101");
  // Year 0000 is a readable start and range bound, unlike a date with month or day zero.
  const auto weekly = expand_recurrences({master("00000101", "", "FREQ=WEEKLY;COUNT=2")}, "00000101", "00001231");
  EXPECT_EQ(starts(weekly), (std::vector<std::string>{"00000101", "00000108"}));
}

// The override's RECURRENCE-ID names the date it replaces, so the generated instance of the 8th
// disappears and the event at 11:00 stands in for it.
TEST(ExpandRecurrences, OverriddenInstanceReplacesItsDate) {
  records::CalendarEvent override_ev = master("20240108T110000Z", "20240108T120000Z", "");
  // The helper has set an empty rule. Resetting it makes this a plain event rather than a master.
  override_ev.recurrence.reset();
  override_ev.summary = "Moved";
  override_ev.ical_raw = "BEGIN:VEVENT\nUID:m1\nRECURRENCE-ID:20240108T090000Z\nDTSTART:20240108T110000Z\nEND:VEVENT";
  records::CalendarEvent other = master("20240105", "", "");
  other.uid = "other";
  other.recurrence.reset();
  // The override comes after its master in the input and must still suppress the 8th. The output
  // follows input order, with a master's instances in the master's place; it is not sorted by
  // start, so the event of the 5th precedes that of the 1st.
  const auto out = expand_recurrences(
      {other, master("20240101T090000Z", "20240101T100000Z", "FREQ=WEEKLY;COUNT=3"), override_ev}, kJanStart,
      kJanEnd);
  EXPECT_EQ(starts(out), (std::vector<std::string>{"20240105", "20240101T090000Z", "20240115T090000Z",
                                                   "20240108T110000Z"}));
  EXPECT_EQ(out.back().summary, "Moved");
}

// An override applies to the uid and date together. This one names the 8th but belongs to another
// uid, so both events of that day remain. Its raw block has no UID line, so the match rests on the
// record's uid field.
TEST(ExpandRecurrences, OverrideOfAnotherUidDoesNotRemove) {
  records::CalendarEvent override_ev = master("20240108T110000Z", "", "");
  override_ev.uid = "someone-else";
  override_ev.recurrence.reset();
  override_ev.ical_raw = "BEGIN:VEVENT\nRECURRENCE-ID:20240108\nEND:VEVENT";
  const auto out =
      expand_recurrences({master("20240101T090000Z", "", "FREQ=WEEKLY;COUNT=2"), override_ev}, kJanStart, kJanEnd);
  EXPECT_EQ(starts(out), (std::vector<std::string>{"20240101T090000Z", "20240108T090000Z", "20240108T110000Z"}));
}

// A RECURRENCE-ID in the raw block marks an event as an instance even when it also has a rule.
// Expanding it again would multiply it, so it comes back unchanged, rule included.
TEST(ExpandRecurrences, ServerExpandedInstancesPassThrough) {
  records::CalendarEvent inst = master("20240108T090000Z", "", "FREQ=WEEKLY");
  inst.ical_raw = "BEGIN:VEVENT\nUID:m1\nRECURRENCE-ID:20240108T090000Z\nRRULE:FREQ=WEEKLY\nEND:VEVENT";
  const auto out = expand_recurrences({inst}, kJanStart, kJanEnd);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], inst);
}

// An all-day event ends on the day after its start. The span of one day moves with each instance,
// so the third runs from the 3rd to the 4th, and dates without a time stay without one.
TEST(ExpandRecurrences, AllDayMasterKeepsOneDaySpan) {
  records::CalendarEvent ev = master("20240101", "20240102", "FREQ=DAILY;COUNT=3");
  ev.all_day = true;
  const auto out = expand_recurrences({ev}, kJanStart, kJanEnd);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].start, "20240103");
  EXPECT_EQ(out[2].end, "20240104");
  EXPECT_TRUE(out[2].all_day);
}

// The end is built from a whole-day span and the end's time text. From the 1st to the 3rd is two
// days, so the instance of the 8th ends on the 10th at 01:00.
TEST(ExpandRecurrences, MultiDaySpanAndUnreadableEnd) {
  const auto spans = expand_recurrences({master("20240101T220000Z", "20240103T010000Z", "FREQ=WEEKLY;COUNT=2")},
                                        kJanStart, kJanEnd);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].end, "20240110T010000Z");
  const auto backwards =
      expand_recurrences({master("20240105T090000Z", "20240101T100000Z", "FREQ=DAILY;COUNT=1")}, kJanStart, kJanEnd);
  ASSERT_EQ(backwards.size(), 1u);
  EXPECT_EQ(backwards[0].end, "20240105T100000Z");  // negative span counts as 0 days
  const auto unreadable =
      expand_recurrences({master("20240105T090000Z", "soon", "FREQ=DAILY;COUNT=1")}, kJanStart, kJanEnd);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].end, "20240105");  // no date, no "T" in the end text
}

// A master without an end gives instances without one; no default duration is filled in.
TEST(ExpandRecurrences, MasterWithoutEndGivesEmptyEnds) {
  const auto out = expand_recurrences({master("20240101T090000Z", "", "FREQ=DAILY;COUNT=2")}, kJanStart, kJanEnd);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].end, "");
  EXPECT_EQ(out[1].end, "");
}

// A rule without FREQ, an unreadable start or an empty rule leaves the master in the output
// exactly as it came. This differs from the hourly case in the table above, where the master is
// removed.
TEST(ExpandRecurrences, UnexpandableMastersStay) {
  const records::CalendarEvent no_freq = master("20240101T090000Z", "", "COUNT=3");
  const records::CalendarEvent bad_start = master("tomorrow", "", "FREQ=DAILY");
  records::CalendarEvent empty_rule = master("20240101", "", "");
  const auto out = expand_recurrences({no_freq, bad_start, empty_rule}, kJanStart, kJanEnd);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], no_freq);
  EXPECT_EQ(out[1], bad_start);
  EXPECT_EQ(out[2], empty_rule);
}

// Both bounds must be readable dates. The first range starts with month and day zero and the
// second ends in plain text; either one alone is enough to turn expansion off, and the masters
// come back with their rules.
TEST(ExpandRecurrences, UnreadableRangeLeavesEverythingUnexpanded) {
  const std::vector<records::CalendarEvent> events = {master("20240101T090000Z", "", "FREQ=DAILY;COUNT=3")};
  EXPECT_EQ(expand_recurrences(events, "00000000T000000Z", kJanEnd), events);
  EXPECT_EQ(expand_recurrences(events, kJanStart, "garbage"), events);
}

}  // namespace
}  // namespace velto::dav
