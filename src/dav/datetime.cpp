// Calendar-date arithmetic and the date-time text helpers of events. All of
// it is pure; nothing here reports an error.
#include "dav/datetime.hpp"

#include <fmt/format.h>

#include "dav/content_lines.hpp"

namespace velto::dav {
namespace {

constexpr std::int32_t kMinYear = -9999;
constexpr std::int32_t kMaxYear = 9999;

// 2000 is a leap year, 1900 is not. Negative years work too, since the remainder of an exact
// multiple is 0 whatever the sign.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
  static constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1..12, as it indexes the table; callers check the month before they ask.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero; one is taken off when the signs differ and a remainder is
  // left. floor_div(-1, 86400) is -1, so the second before 1970 falls on the day before.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The first and last day numbers that add_days may return. days_from_civil uses no other static
// object, so it can run while these are being initialised.
const std::int64_t kMinDays = days_from_civil(CivilDate{kMinYear, 1, 1});
const std::int64_t kMaxDays = days_from_civil(CivilDate{kMaxYear, 12, 31});

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `n` ASCII digits at `pos`; nothing when any is not a digit.
std::optional<std::uint32_t> read_digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Too short a text gives nothing instead of reading past the end, so callers may ask for any
  // position without checking the length first.
  if (pos + n > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
  }
  return v;
}

std::string collect_digits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (!is_digit(c)) continue;
    digits.push_back(c);
    // Fourteen digits are a full YYYYMMDDHHMMSS. Stopping there keeps the digits of a fraction or
    // an offset out: 2024-03-05T10:20:30+02:00 gives 20240305102030.
    if (digits.size() == 14) break;
  }
  return digits;
}

// Year as four digits, with a sign beyond 0000..9999 (reachable only when an
// offset pushes an extreme date over the edge).
std::string format_year(std::int64_t y) {
  if (y < 0) return fmt::format("-{:04}", -y);
  if (y > 9999) return fmt::format("+{}", y);
  return fmt::format("{:04}", y);
}

// RFC 3339 §5.6 date-time → seconds since 1970 in UTC; nothing when the text
// is not exactly one valid date-time with an offset.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  // The fixed part YYYY-MM-DDTHH:MM:SS has 19 characters; the separators are indexed directly
  // below.
  if (s.size() < 19) return std::nullopt;
  const auto year = read_digits(s, 0, 4), month = read_digits(s, 5, 2), day = read_digits(s, 8, 2);
  const auto hour = read_digits(s, 11, 2), minute = read_digits(s, 14, 2), second = read_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // The month is tested first because days_in_month would index its table with it.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;  // 60: a leap second
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t digits = 0;
    ++pos;
    while (pos < s.size() && is_digit(s[pos])) { ++pos; ++digits; }
    // A fraction needs at least one digit, but its value is dropped: 10:20:30.9 counts as
    // 10:20:30.
    if (digits == 0) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const auto oh = read_digits(s, pos + 1, 2), om = read_digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Local time is ahead of UTC for '+', so the offset is subtracted at the end: with +02:00 it
    // is 7200, and 10:20:30 becomes 08:20:30 UTC.
    offset = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(CivilDate{static_cast<std::int32_t>(*year), *month, *day});
  // A second of 60 simply carries over: 23:59:60Z gives the same number as 00:00:00Z of the next
  // day.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::string format_seconds_utc(std::int64_t secs) {
  // Flooring keeps `rem` in 0..86399 before 1970 as well: -1 gives day -1 and rem 86399, written
  // as 19691231T235959Z.
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  const CivilDate d = civil_from_days(days);
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", format_year(d.year), d.month, d.day, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

}  // namespace

std::int64_t days_from_civil(const CivilDate& date) {
  // Howard Hinnant's days_from_civil, in 64-bit arithmetic.
  std::int64_t y = date.year;
  const std::int64_t m = date.month, d = date.day;
  // Years start on 1 March here, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 is the day count at 1970-01-01. For that date y
  // is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The inverse of days_from_civil. The corrections take the leap days out of `doe`, so that
  // dividing by 365 gives a year of 0..399 within the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February get back the year that the March-based count took from them: for day 0,
  // yoe 369 and era 4 make 1969, plus 1 is 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<std::int32_t>(y), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

std::optional<CivilDate> add_days(const CivilDate& date, std::int64_t days) {
  std::int64_t total = 0;
  // `days` may be any 64-bit number, and signed overflow would be undefined. The range is checked
  // before converting, because civil_from_days narrows the year to 32 bits.
  if (__builtin_add_overflow(days_from_civil(date), days, &total)) return std::nullopt;
  if (total < kMinDays || total > kMaxDays) return std::nullopt;
  return civil_from_days(total);
}

std::optional<CivilDate> add_months_clamped(const CivilDate& date, std::int64_t months) {
  std::int64_t index = 0;
  // Months are counted in one running index. 2024-01-31 plus 1 gives 24288 + 0 + 1 = 24289, which
  // is year 2024, month 2, and the day is cut to 29.
  if (__builtin_add_overflow(static_cast<std::int64_t>(date.year) * 12 + (date.month - 1), months, &index))
    return std::nullopt;
  const std::int64_t year = floor_div(index, 12);
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  const auto month = static_cast<std::uint32_t>(index - year * 12 + 1);
  // The original day is lost once it is cut: stepping on from 29 February gives 29 March, not 31.
  // To repeat a step, count the months from the starting date.
  const std::uint32_t day = std::min(date.day, days_in_month(year, month));
  return CivilDate{static_cast<std::int32_t>(year), month, day};
}

unsigned weekday_monday0(const CivilDate& date) {
  // 1970-01-01 was a Thursday (3 counting from Monday = 0).
  const std::int64_t days = days_from_civil(date);
  // The remainder is negative before 1970, so 7 is added first: 1969-12-31 is day -1, and (-1 + 7
  // + 3) % 7 = 2, a Wednesday.
  return static_cast<unsigned>(((days % 7) + 7 + 3) % 7);
}

std::string format_basic_date(const CivilDate& date) {
  // These limits keep each computed character a single digit; other values take the slower
  // formatted path.
  if (date.year >= 0 && date.year <= 9999 && date.month <= 99 && date.day <= 99) {
    // The common case written directly: listings format one date per instance.
    const auto y = static_cast<std::uint32_t>(date.year);
    const char digits[8] = {static_cast<char>('0' + y / 1000),        static_cast<char>('0' + y / 100 % 10),
                            static_cast<char>('0' + y / 10 % 10),     static_cast<char>('0' + y % 10),
                            static_cast<char>('0' + date.month / 10), static_cast<char>('0' + date.month % 10),
                            static_cast<char>('0' + date.day / 10),   static_cast<char>('0' + date.day % 10)};
    return std::string(digits, sizeof digits);
  }
  return fmt::format("{}{:02}{:02}", format_year(date.year), date.month, date.day);
}

std::optional<CivilDate> parse_ical_date(std::string_view text) {
  const std::string_view t = trim_unicode_ws(text);
  // Eight ASCII digits are required, so a character straddling byte 8 fails below.
  const auto year = read_digits(t, 0, 4), month = read_digits(t, 4, 2), day = read_digits(t, 6, 2);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  return CivilDate{static_cast<std::int32_t>(*year), *month, *day};
}

std::string_view time_suffix(std::string_view text) {
  const std::size_t t = text.find('T');
  return t == std::string_view::npos ? std::string_view{} : text.substr(t);
}

std::optional<CivilDate> recurrence_id_date(std::string_view vevent) {
  std::optional<CivilDate> out;
  for_each_unfolded_line(vevent, [&out](std::string_view line) {
    // A line's name is its leading bytes: only these two names can matter.
    if (!starts_with_iascii(line, "END") && !starts_with_iascii(line, "RECURRENCE-ID")) return true;
    const ContentLine cl = parse_content_line(line);
    // Only the end of the event stops the search; the END of a nested component such as VALARM is
    // passed over.
    if (cl.name == "END" && cl.value == "VEVENT") return false;
    if (cl.name != "RECURRENCE-ID") return true;
    // The first RECURRENCE-ID decides even when its date cannot be read; the result is then empty.
    // Parameters such as TZID are not applied.
    out = parse_ical_date(cl.value);
    return false;
  });
  return out;
}

std::string ical_to_iso_utc(std::string_view text) {
  const std::string d = collect_digits(text);
  // A date without a time has only eight digits and therefore gives the 1970 text too.
  if (d.size() < 14) return "1970-01-01T00:00:00Z";
  return fmt::format("{}-{}-{}T{}:{}:{}Z", d.substr(0, 4), d.substr(4, 2), d.substr(6, 2), d.substr(8, 2),
                     d.substr(10, 2), d.substr(12, 2));
}

std::string ical_utc_from_digits(std::string_view text) {
  std::string d = collect_digits(text);
  // A plain date becomes midnight: 20240305 gives 20240305T000000Z.
  d.resize(14, '0');
  return fmt::format("{}T{}Z", d.substr(0, 8), d.substr(8, 6));
}

std::string to_ical_utc(std::string_view text) {
  // Here an offset is applied and may change the day: 2024-03-05T00:30:00+02:00 gives
  // 20240304T223000Z. Text already in the basic form is too short for parse_rfc3339 and keeps its
  // digits.
  if (const auto secs = parse_rfc3339(text)) return format_seconds_utc(*secs);
  return ical_utc_from_digits(text);
}

std::string format_utc_stamp(std::int64_t unix_ms) { return format_seconds_utc(floor_div(unix_ms, 1000)); }

}  // namespace velto::dav
