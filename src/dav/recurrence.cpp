// Recurrence expansion of unexpanded masters in one event listing.
#include "dav/recurrence.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "dav/content_lines.hpp"
#include "dav/datetime.hpp"

namespace velto::dav {
namespace {

constexpr std::int64_t kMaxSteps = 10000;  // steps 0..kMaxSteps inclusive

struct Rule {
  std::string freq;
  std::int64_t interval = 1;
  std::optional<std::uint64_t> count;
  std::optional<CivilDate> until;
  std::vector<unsigned> weekdays;  // 0 = Monday, in the order written
};

struct DateHash {
  std::size_t operator()(const CivilDate& d) const noexcept {
    return std::hash<std::int64_t>{}(days_from_civil(d));
  }
};
using DateSet = std::unordered_set<CivilDate, DateHash>;

struct Override {
  std::string uid;
  CivilDate date;
  friend bool operator==(const Override&, const Override&) = default;
};
struct OverrideHash {
  std::size_t operator()(const Override& o) const noexcept {
    return std::hash<std::string>{}(o.uid) ^ (DateHash{}(o.date) * 0x9e3779b97f4a7c15ULL);
  }
};
using OverrideSet = std::unordered_set<Override, OverrideHash>;

// A signed decimal integer: optional sign, then digits only.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// An unsigned decimal integer: optional "+", then digits only.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> weekday_code(std::string_view item) {
  static constexpr std::string_view kCodes[7] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  if (item.size() < 2) return std::nullopt;
  const std::string_view tail = item.substr(item.size() - 2);
  for (unsigned i = 0; i < 7; ++i)
    if (tail == kCodes[i]) return i;
  return std::nullopt;
}

// Splits at every `sep`, quotes or not: rule parts and EXDATE lists have no quoting.
std::vector<std::string_view> split_plain(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

Rule read_rule(std::string_view text) {
  Rule rule;
  for (const std::string_view part : split_plain(text, ';')) {
    const std::size_t eq = part.find('=');
    const std::string key = ascii_upper(trim_unicode_ws(part.substr(0, eq)));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : trim_unicode_ws(part.substr(eq + 1));
    if (key == "FREQ") {
      rule.freq = ascii_upper(value);
    } else if (key == "INTERVAL") {
      const auto n = parse_signed(value);
      rule.interval = n && *n >= 2 ? *n : 1;
    } else if (key == "COUNT") {
      rule.count = parse_unsigned(value);
    } else if (key == "UNTIL") {
      rule.until = parse_ical_date(value);
    } else if (key == "BYDAY") {
      rule.weekdays.clear();
      for (const std::string_view item : split_plain(value, ','))
        if (const auto wd = weekday_code(ascii_upper(trim_unicode_ws(item)))) rule.weekdays.push_back(*wd);
    }
  }
  return rule;
}

DateSet read_exdates(std::string_view ical_raw) {
  DateSet dates;
  for_each_unfolded_line(ical_raw, [&dates](std::string_view line) {
    // A line's name is its leading bytes: only these two names can matter.
    if (!starts_with_iascii(line, "END") && !starts_with_iascii(line, "EXDATE")) return true;
    const ContentLine cl = parse_content_line(line);
    if (cl.name == "END" && cl.value == "VEVENT") return false;
    if (cl.name != "EXDATE") return true;
    for (const std::string_view item : split_plain(cl.value, ','))
      if (const auto d = parse_ical_date(item)) dates.insert(*d);
    return true;
  });
  return dates;
}

std::optional<CivilDate> offset_days(const CivilDate& base, std::int64_t steps, std::int64_t step_days) {
  std::int64_t days = 0;
  if (__builtin_mul_overflow(steps, step_days, &days)) return std::nullopt;
  return add_days(base, days);
}

struct Range {
  CivilDate first;
  CivilDate last;
  bool contains(const CivilDate& d) const { return !(d < first) && !(last < d); }
};

// Candidate dates of one master, ascending. A date that leaves the
// representable range ends the candidates: it would lie past any range end.
std::vector<CivilDate> candidates(const Rule& rule, const CivilDate& start, const Range& range) {
  std::vector<CivilDate> out;
  const auto past_limits = [&](const CivilDate& d, std::uint64_t occurrences) {
    return range.last < d || (rule.until && *rule.until < d) || (rule.count && occurrences > *rule.count);
  };
  if (rule.freq == "DAILY") {
    for (std::int64_t i = 0; i <= kMaxSteps; ++i) {
      const auto d = offset_days(start, i, rule.interval);
      if (!d || past_limits(*d, static_cast<std::uint64_t>(i) + 1)) break;
      if (!(*d < range.first)) out.push_back(*d);
    }
  } else if (rule.freq == "WEEKLY") {
    std::vector<unsigned> weekdays = rule.weekdays;
    if (weekdays.empty()) weekdays.push_back(weekday_monday0(start));
    std::sort(weekdays.begin(), weekdays.end());
    weekdays.erase(std::unique(weekdays.begin(), weekdays.end()), weekdays.end());
    const auto first_monday = add_days(start, -static_cast<std::int64_t>(weekday_monday0(start)));
    if (!first_monday) return out;
    std::int64_t week_days = 0;
    if (__builtin_mul_overflow(rule.interval, std::int64_t{7}, &week_days)) week_days = INT64_MAX;
    std::uint64_t occurrences = 0;
    for (std::int64_t w = 0; w <= kMaxSteps; ++w) {
      const auto monday = offset_days(*first_monday, w, week_days);
      if (!monday || range.last < *monday) return out;
      for (const unsigned wd : weekdays) {
        const auto d = add_days(*monday, wd);
        if (!d) return out;
        if (*d < start) continue;  // before the first occurrence: not counted
        if (rule.until && *rule.until < *d) return out;
        ++occurrences;
        if (rule.count && occurrences > *rule.count) return out;
        if (range.contains(*d)) out.push_back(*d);
      }
    }
  } else if (rule.freq == "MONTHLY" || rule.freq == "YEARLY") {
    std::int64_t step = rule.interval;
    const bool step_ok = rule.freq == "MONTHLY" || !__builtin_mul_overflow(rule.interval, std::int64_t{12}, &step);
    for (std::int64_t i = 0; i <= kMaxSteps; ++i) {
      std::optional<CivilDate> d = start;
      if (i > 0) {
        std::int64_t months = 0;
        if (!step_ok || __builtin_mul_overflow(i, step, &months)) break;
        d = add_months_clamped(start, months);
      }
      if (!d || past_limits(*d, static_cast<std::uint64_t>(i) + 1)) break;
      if (!(*d < range.first)) out.push_back(*d);
    }
  }
  // Any other frequency has no candidates: the master leaves the listing.
  return out;
}

// `date` in basic form followed by `suffix`, written into the empty `out` in
// one allocation.
void append_dated(std::string& out, const CivilDate& date, std::string_view suffix) {
  const std::string day = format_basic_date(date);
  out.reserve(day.size() + suffix.size());
  out.append(day);
  out.append(suffix);
}

// One master's instances on the given dates (EXDATEs and overridden dates
// left out), each a copy of the master with its own start and end.
void append_instances(std::vector<records::CalendarEvent>& out, const records::CalendarEvent& master,
                      const CivilDate& start, const std::vector<CivilDate>& dates, const OverrideSet& overrides) {
  const std::string_view start_suffix = time_suffix(master.start);
  const std::string_view end_suffix = time_suffix(master.end);
  std::int64_t duration = 0;
  if (const auto end = parse_ical_date(master.end))
    duration = std::max<std::int64_t>(0, days_from_civil(*end) - days_from_civil(start));
  const DateSet exdates = read_exdates(master.ical_raw);
  // Instances are copies of the master without the fields each one replaces,
  // so copying allocates nothing for those; the raw block and the calendar id
  // are shared with the master rather than copied.
  records::CalendarEvent pattern = master;
  pattern.start = std::string();
  pattern.end = std::string();
  pattern.recurrence.reset();
  for (const CivilDate& d : dates) {
    if (exdates.contains(d) || overrides.contains(Override{master.uid, d})) continue;
    records::CalendarEvent& instance = out.emplace_back(pattern);
    append_dated(instance.start, d, start_suffix);
    if (!master.end.empty()) {
      // Both dates lie within four-digit years, so the sum cannot overflow.
      append_dated(instance.end, civil_from_days(days_from_civil(d) + duration), end_suffix);
    }
  }
}

}  // namespace

std::vector<records::CalendarEvent> expand_recurrences(std::vector<records::CalendarEvent> events,
                                                       std::string_view range_start, std::string_view range_end) {
  const auto first = parse_ical_date(range_start);
  const auto last = parse_ical_date(range_end);
  if (!first || !last) return events;
  const Range range{*first, *last};

  // Each event's RECURRENCE-ID, read once.
  std::vector<std::optional<CivilDate>> recurrence_ids;
  recurrence_ids.reserve(events.size());
  OverrideSet overrides;
  for (const auto& ev : events) {
    recurrence_ids.push_back(recurrence_id_date(ev.ical_raw));
    if (recurrence_ids.back()) overrides.insert(Override{ev.uid, *recurrence_ids.back()});
  }

  // The masters' candidate dates first, so that the listing is sized once.
  struct Master {
    std::size_t index;
    CivilDate start;
    std::vector<CivilDate> dates;
  };
  std::vector<Master> masters;
  std::size_t total = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const records::CalendarEvent& ev = events[i];
    if (!ev.recurrence || ev.recurrence->empty() || recurrence_ids[i]) {
      ++total;
      continue;
    }
    const Rule rule = read_rule(*ev.recurrence);
    const auto start = parse_ical_date(ev.start);
    if (rule.freq.empty() || !start) {
      ++total;
      continue;
    }
    masters.push_back(Master{i, *start, candidates(rule, *start, range)});
    total += masters.back().dates.size();
  }

  std::vector<records::CalendarEvent> out;
  out.reserve(total);
  std::size_t next_master = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (next_master < masters.size() && masters[next_master].index == i) {
      const Master& m = masters[next_master++];
      append_instances(out, events[i], m.start, m.dates, overrides);
    } else {
      out.push_back(std::move(events[i]));
    }
  }
  return out;
}

}  // namespace velto::dav
