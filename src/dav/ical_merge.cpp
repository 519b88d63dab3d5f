// The stored object is rewritten line by line: the master event's written
// properties go, the writer's lines come in right after its BEGIN line, and
// the lines kept for their parameters stay where they were.
#include "dav/ical_merge.hpp"

#include <array>
#include <optional>
#include <vector>

#include "dav/content_lines.hpp"
#include "dav/ical_write.hpp"

namespace velto::dav {
namespace {

// Rewrites the master event inside a stored iCalendar text and leaves the rest of its lines in
// place. The text is unfolded, the master's line range is found, and the event is rendered by
// build_vevent_ics and cut down to its property lines. Stored lines with a name from this table
// are then dropped, unless a rendered line says the same and the stored one can stay for its
// parameters. The table has to match the properties the writer emits: a name missing here would
// appear twice after a merge.
constexpr std::array<std::string_view, 12> kWritten = {"UID",    "DTSTAMP", "SUMMARY",   "DESCRIPTION",
                                                       "LOCATION", "DTSTART", "DTEND",     "RRULE",
                                                       "STATUS", "ORGANIZER", "ATTENDEE", "ATTACH"};

// The comparison is exact, so `name` must be in upper case like the table.
bool written_by_writer(std::string_view name) {
  for (std::string_view w : kWritten)
    if (w == name) return true;
  return false;
}

bool is_line(std::string_view line, std::string_view text) { return iequals_ascii(line, text); }

// The value and the CN of an address line, compared without regard to the
// address's ASCII case.
bool same_address(const ContentLine& a, const ContentLine& b) {
  if (!iequals_ascii(strip_mailto(a.value), strip_mailto(b.value))) return false;
  const std::string* cn_a = a.param("CN");
  const std::string* cn_b = b.param("CN");
  // A missing CN counts as an empty one, so an address without a name matches a writer line that
  // has no CN.
  return (cn_a ? *cn_a : std::string()) == (cn_b ? *cn_b : std::string());
}

// The writer's VEVENT property lines (unfolded).
std::vector<std::string> writer_lines(const records::CalendarEvent& event, std::int64_t stamp) {
  // Rendering the whole object and cutting out the event's inside keeps one place that decides how
  // properties are written.
  std::vector<std::string> out;
  bool inside = false;
  for (std::string& line : unfold_lines(build_vevent_ics(event, stamp))) {
    if (is_line(line, "BEGIN:VEVENT")) {
      inside = true;
    } else if (is_line(line, "END:VEVENT")) {
      inside = false;
    } else if (inside) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace

std::string merge_event_into_ics(std::string_view stored, const records::CalendarEvent& event,
                                 std::int64_t stamp_unix_ms) {
  std::vector<std::string> lines = unfold_lines(stored);

  // The master: the first VEVENT without RECURRENCE-ID.
  std::optional<std::size_t> begin;
  std::size_t end = 0;
  for (std::size_t i = 0; i < lines.size() && !begin; ++i) {
    if (!is_line(lines[i], "BEGIN:VEVENT")) continue;
    // Counts components nested in the event, such as alarms, so that their END lines are not taken
    // for the event's own.
    std::size_t depth = 0;
    bool override_instance = false;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const ContentLine cl = parse_content_line(lines[j]);
      if (cl.name == "BEGIN") ++depth;
      if (cl.name == "END") {
        if (depth == 0) break;
        --depth;
      }
      // Only a RECURRENCE-ID directly in the event marks it as an overridden instance.
      if (depth == 0 && cl.name == "RECURRENCE-ID") override_instance = true;
    }
    if (j >= lines.size()) break;  // unterminated: not a usable event
    if (!override_instance) {
      begin = i;
      end = j;
    }
    // Goes on after this event's END line, so its inner lines are not scanned again.
    i = j;
  }
  if (!begin) return build_vevent_ics(event, stamp_unix_ms);

  std::vector<std::string> fresh = writer_lines(event, stamp_unix_ms);
  // Shares its index with `fresh` and `fresh_parsed`. Each rendered line can be claimed once, so
  // two equal stored attendees need two rendered ones to both stay.
  std::vector<bool> fresh_used(fresh.size(), false);
  std::vector<ContentLine> fresh_parsed;
  fresh_parsed.reserve(fresh.size());
  for (const std::string& f : fresh) fresh_parsed.push_back(parse_content_line(f));

  std::vector<std::string> merged;
  merged.reserve(lines.size() + fresh.size());
  for (std::size_t i = 0; i <= *begin; ++i) merged.push_back(lines[i]);
  const std::size_t fresh_at = merged.size();

  std::vector<std::string> kept;
  std::size_t depth = 0;
  for (std::size_t i = *begin + 1; i < end; ++i) {
    const ContentLine cl = parse_content_line(lines[i]);
    if (cl.name == "BEGIN") ++depth;
    // Depth matters because an alarm may have a DESCRIPTION or ATTACH of its own, and those lines
    // must be kept.
    const bool own_property = depth == 0 && written_by_writer(cl.name);
    if (cl.name == "END" && depth > 0) --depth;
    if (!own_property) {
      kept.push_back(lines[i]);
      continue;
    }
    // An unchanged time or address keeps its parameters.
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      if (fresh_used[f] || fresh_parsed[f].name != cl.name) continue;
      bool same = false;
      // The value alone is compared: a stored "DTSTART;TZID=Europe/Berlin:20240115T100000" matches
      // a rendered "DTSTART:20240115T100000", so the stored line stays with its zone and the
      // rendered one is not inserted.
      if (cl.name == "DTSTART" || cl.name == "DTEND") same = fresh_parsed[f].value == cl.value;
      if (cl.name == "ATTENDEE" || cl.name == "ORGANIZER") same = same_address(fresh_parsed[f], cl);
      if (same) {
        fresh_used[f] = true;
        kept.push_back(lines[i]);
        break;
      }
    }
  }
  std::vector<std::string> inserted;
  for (std::size_t f = 0; f < fresh.size(); ++f)
    if (!fresh_used[f]) inserted.push_back(fresh[f]);
  // The event then reads BEGIN, the unclaimed rendered lines, and the kept lines in their stored
  // order.
  merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(fresh_at), inserted.begin(), inserted.end());
  merged.insert(merged.end(), kept.begin(), kept.end());
  // Starts at the master's END line, so overridden instances and other components after it are
  // carried over.
  for (std::size_t i = end; i < lines.size(); ++i) merged.push_back(lines[i]);

  std::string out;
  out.reserve(stored.size() + 256);
  // The lines were unfolded on reading, so each is folded anew here and the breaks may fall
  // elsewhere than in the stored text.
  for (const std::string& line : merged) fold_line(out, line);
  return out;
}

}  // namespace velto::dav
