// Date and date-time text helpers of calendar events.
#include "dav/datetime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace velto::dav {
namespace {

constexpr CivilDate date(int y, unsigned m, unsigned d) { return CivilDate{y, m, d}; }

struct DateCase {
  const char* name;
  friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }
  std::string input;
  std::optional<CivilDate> expected;
};
class ParseIcalDateTest : public ::testing::TestWithParam<DateCase> {};
TEST_P(ParseIcalDateTest, Reads) { EXPECT_EQ(parse_ical_date(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Table, ParseIcalDateTest,
    ::testing::Values(DateCase{"basic_date", "20240115", date(2024, 1, 15)},
                      DateCase{"utc_time_ignored", "20240115T100000Z", date(2024, 1, 15)},
                      DateCase{"leading_spaces", "  20240229T000000", date(2024, 2, 29)},
                      DateCase{"month_13", "20241301", std::nullopt},
                      DateCase{"feb_30", "20240230", std::nullopt},
                      DateCase{"feb_29_not_leap", "20230229", std::nullopt},
                      DateCase{"seven_digits", "2024011", std::nullopt},
                      DateCase{"extended_form", "2024-01-15", std::nullopt},
                      DateCase{"day_zero", "20240100", std::nullopt},
                      DateCase{"multibyte_at_byte_8", "2024011\xC3\xA9", std::nullopt},
                      DateCase{"year_zero", "00000101", date(0, 1, 1)},
                      DateCase{"year_9999", "99991231", date(9999, 12, 31)},
                      DateCase{"sign_not_digit", "+2024011", std::nullopt}, DateCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
  const char* name;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
  std::string input;
  std::string expected;
};

class ToIcalUtcTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(ToIcalUtcTest, Converts) { EXPECT_EQ(to_ical_utc(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Table, ToIcalUtcTest,
    ::testing::Values(TextCase{"positive_offset", "2024-01-15T10:00:00+02:00", "20240115T080000Z"},
                      TextCase{"negative_offset_next_day", "2024-01-15T23:30:00-01:00", "20240116T003000Z"},
                      TextCase{"date_only", "2024-01-15", "20240115T000000Z"},
                      TextCase{"no_offset_read_as_utc", "2024-01-15T10:00:00", "20240115T100000Z"},
                      TextCase{"z_with_fraction", "2024-01-15T09:30:00.123Z", "20240115T093000Z"},
                      TextCase{"lower_t_and_z", "2024-01-15t09:30:00z", "20240115T093000Z"},
                      TextCase{"space_separator", "2024-01-15 09:30:00+00:30", "20240115T090000Z"},
                      TextCase{"offset_across_year", "2024-01-01T00:30:00+01:00", "20231231T233000Z"},
                      TextCase{"offset_across_leap_day", "2024-02-29T23:00:00-02:00", "20240301T010000Z"},
                      // Invalid RFC 3339 texts fall back to their digits.
                      TextCase{"invalid_date", "2024-02-30T10:00:00+02:00", "20240230T100000Z"},
                      TextCase{"hour_24", "2024-01-15T24:00:00Z", "20240115T240000Z"},
                      TextCase{"trailing_text", "2024-01-15T10:00:00Zx", "20240115T100000Z"},
                      TextCase{"already_basic", "20240115T100000Z", "20240115T100000Z"},
                      TextCase{"empty", "", "00000000T000000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

class IcalUtcFromDigitsTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(IcalUtcFromDigitsTest, Pads) { EXPECT_EQ(ical_utc_from_digits(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Table, IcalUtcFromDigitsTest,
    ::testing::Values(TextCase{"iso_millis", "2024-01-15T09:30:00.000Z", "20240115T093000Z"},
                      TextCase{"date_only", "2024-01-15", "20240115T000000Z"},
                      TextCase{"offset_not_applied", "2024-01-01T00:00:00+02:00", "20240101T000000Z"},
                      TextCase{"no_digits", "abc", "00000000T000000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

class IcalToIsoUtcTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(IcalToIsoUtcTest, Formats) { EXPECT_EQ(ical_to_iso_utc(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Table, IcalToIsoUtcTest,
    ::testing::Values(TextCase{"utc", "20240101T000000Z", "2024-01-01T00:00:00Z"},
                      TextCase{"local_gets_z", "20240115T103045", "2024-01-15T10:30:45Z"},
                      TextCase{"date_only_is_epoch", "20240115", "1970-01-01T00:00:00Z"},
                      TextCase{"extra_digits_dropped", "2024-02-01T00:00:00.000Z", "2024-02-01T00:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeSuffix, FromFirstCapitalT) {
  EXPECT_EQ(time_suffix("20240115T100000Z"), "T100000Z");
  EXPECT_EQ(time_suffix("20240115"), "");
  EXPECT_EQ(time_suffix("20240115t1000"), "");
  EXPECT_EQ(time_suffix(""), "");
}

TEST(RecurrenceIdDate, FirstRecurrenceIdBeforeEnd) {
  EXPECT_EQ(recurrence_id_date("BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID;TZID=X:20240108T090000\r\nEND:VEVENT"),
            date(2024, 1, 8));
  EXPECT_EQ(recurrence_id_date("BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nRECURRENCE-ID:20240108"), std::nullopt);
  EXPECT_EQ(recurrence_id_date("BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT"), std::nullopt);
  EXPECT_EQ(recurrence_id_date("RECURRENCE-ID:bad\nRECURRENCE-ID:20240108"), std::nullopt);
}

TEST(CivilDates, ArithmeticAndWeekdays) {
  EXPECT_EQ(days_from_civil(date(1970, 1, 1)), 0);
  EXPECT_EQ(civil_from_days(days_from_civil(date(2024, 2, 29))), date(2024, 2, 29));
  EXPECT_EQ(civil_from_days(days_from_civil(date(-400, 3, 1))), date(-400, 3, 1));
  EXPECT_EQ(weekday_monday0(date(2024, 1, 1)), 0u);  // a Monday
  EXPECT_EQ(weekday_monday0(date(2024, 1, 7)), 6u);
  EXPECT_EQ(weekday_monday0(date(0, 1, 1)), 5u);  // a Saturday
  EXPECT_EQ(add_days(date(2023, 12, 31), 1), date(2024, 1, 1));
  EXPECT_EQ(add_days(date(9999, 12, 31), 1), std::nullopt);
  EXPECT_EQ(add_days(date(2024, 1, 1), INT64_MAX), std::nullopt);
  EXPECT_EQ(add_months_clamped(date(2024, 1, 31), 1), date(2024, 2, 29));
  EXPECT_EQ(add_months_clamped(date(2024, 1, 31), 3), date(2024, 4, 30));
  EXPECT_EQ(add_months_clamped(date(2024, 2, 29), 12), date(2025, 2, 28));
  EXPECT_EQ(add_months_clamped(date(2024, 11, 15), 2), date(2025, 1, 15));
  EXPECT_EQ(add_months_clamped(date(2024, 1, 1), INT64_MAX), std::nullopt);
  EXPECT_EQ(format_basic_date(date(2024, 1, 5)), "20240105");
  EXPECT_EQ(format_basic_date(date(12, 1, 5)), "00120105");
}

TEST(FormatUtcStamp, FormatsMilliseconds) {
  // 2025-01-15 09:30:05.999 UTC
  EXPECT_EQ(format_utc_stamp(1736933405999), "20250115T093005Z");
  EXPECT_EQ(format_utc_stamp(0), "19700101T000000Z");
}

}  // namespace
}  // namespace velto::dav
