// Date and date-time text helpers of calendar events: reading the basic
// iCalendar forms (RFC 5545 §3.3.4, §3.3.5) and turning other forms into them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::dav {

// A day of the proleptic Gregorian calendar. Dates read from text have
// four-digit years; arithmetic stays within years -9999..9999 and reports
// nothing when it would leave them.
struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..days in month

  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 (negative before).
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);
// `date` plus `days`, or nothing when the result leaves the representable range.
std::optional<CivilDate> add_days(const CivilDate& date, std::int64_t days);
// The date `months` months after `date`'s month on the same day, or on the
// month's last day when it is shorter; nothing when out of range.
std::optional<CivilDate> add_months_clamped(const CivilDate& date, std::int64_t months);
// 0 = Monday … 6 = Sunday.
unsigned weekday_monday0(const CivilDate& date);
// YYYYMMDD.
std::string format_basic_date(const CivilDate& date);

// The date of the first eight characters (YYYYMMDD) of the trimmed text; the
// rest (a time, a Z) is ignored. Nothing for an impossible date or non-digits.
std::optional<CivilDate> parse_ical_date(std::string_view text);

// From the first capital "T" to the end ("T" included); empty without a "T".
std::string_view time_suffix(std::string_view text);

// The date of the first RECURRENCE-ID of a VEVENT text, before its END:VEVENT.
std::optional<CivilDate> recurrence_id_date(std::string_view vevent);

// YYYY-MM-DDTHH:MM:SSZ from the first fourteen digits of the text;
// "1970-01-01T00:00:00Z" when it has fewer.
std::string ical_to_iso_utc(std::string_view text);

// YYYYMMDDTHHMMSSZ from the first fourteen digits of the text, padded with
// zeros; an offset in the text is not applied.
std::string ical_utc_from_digits(std::string_view text);

// An RFC 3339 date-time converted to UTC as YYYYMMDDTHHMMSSZ; any other text
// goes through ical_utc_from_digits.
std::string to_ical_utc(std::string_view text);

// YYYYMMDDTHHMMSSZ of a moment given in milliseconds since 1970 (UTC).
std::string format_utc_stamp(std::int64_t unix_ms);

}  // namespace velto::dav
