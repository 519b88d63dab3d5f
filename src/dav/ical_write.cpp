// iCalendar event writing. The writer is literal: dates, the rule, the status
// and the addresses are written as the event holds them, and only SUMMARY,
// DESCRIPTION and LOCATION are TEXT-escaped. Every value written without
// escaping loses its CR and LF first, so that no value can start a property
// or component line of its own.
#include "dav/ical_write.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "dav/content_lines.hpp"
#include "dav/datetime.hpp"
#include "dav/debug_log.hpp"

namespace velto::dav {
namespace {

// Renders one event as a complete calendar object with a single VEVENT. Values pass through
// escape_text or one_line, then fold_line appends them to the output, so a line break in a field
// cannot open a new property. Empty fields give no line, apart from the UID and the DTSTAMP, which
// are written regardless. The merge code also cuts its property lines out of this output, so a
// property added here has to be added to the merge's table too.
std::string_view date_part(std::string_view text) { return text.substr(0, text.find('T')); }

// ";CN=<name>" when the name is not empty, else nothing.
std::string cn_param(const std::string& name) {
  if (name.empty()) return {};
  // Line breaks are taken out before quoting, because quote_param_value leaves them in.
  return ";CN=" + quote_param_value(one_line(name));
}

}  // namespace

std::string quote_param_value(std::string_view text) {
  const bool needs_quotes = text.find_first_of(",;:") != std::string_view::npos;
  // A parameter value has no way to hold a double quote, so quotes are removed even when the
  // result gets none around it. The text Team "A", West has a comma and comes out as "Team A,
  // West".
  std::string copy = remove_chars(text, "\"");
  if (needs_quotes) return "\"" + copy + "\"";
  return copy;
}

// Stamps the event with the current time; the overload with an explicit stamp gives repeatable
// output.
std::string build_vevent_ics(const records::CalendarEvent& event) {
  return build_vevent_ics(event, now_unix_ms());
}

std::string build_vevent_ics(const records::CalendarEvent& event, std::int64_t stamp_unix_ms) {
  std::string out;
  out.reserve(512 + event.description.size() + event.summary.size());
  out.append("BEGIN:VCALENDAR\r\n");
  out.append("PRODID:-//velto//velto-all//EN\r\n");
  out.append("VERSION:2.0\r\n");
  out.append("CALSCALE:GREGORIAN\r\n");
  out.append("BEGIN:VEVENT\r\n");
  fold_line(out, "UID:" + one_line(event.uid));
  fold_line(out, "DTSTAMP:" + format_utc_stamp(stamp_unix_ms));
  if (!event.summary.empty()) fold_line(out, "SUMMARY:" + escape_text(event.summary));
  if (!event.description.empty()) fold_line(out, "DESCRIPTION:" + escape_text(event.description));
  if (!event.location.empty()) fold_line(out, "LOCATION:" + escape_text(event.location));
  if (!event.start.empty()) {
    // An all-day value keeps just what stands before the "T": "20240115T000000" is written as
    // 20240115. A text without a "T" is used whole.
    fold_line(out, event.all_day ? "DTSTART;VALUE=DATE:" + one_line(date_part(event.start))
                                 : "DTSTART:" + one_line(event.start));
  }
  if (!event.end.empty()) {
    fold_line(out, event.all_day ? "DTEND;VALUE=DATE:" + one_line(date_part(event.end))
                                 : "DTEND:" + one_line(event.end));
  }
  // The rule can be absent or present but empty, and neither gives a line.
  if (event.recurrence && !event.recurrence->empty()) fold_line(out, "RRULE:" + one_line(*event.recurrence));
  if (!event.status.empty()) fold_line(out, "STATUS:" + one_line(event.status));
  if (event.organizer) {
    fold_line(out, "ORGANIZER" + cn_param(event.organizer->name) + ":mailto:" + one_line(event.organizer->email));
  }
  for (const records::Address& attendee : event.attendees)
    fold_line(out, "ATTENDEE" + cn_param(attendee.name) + ":mailto:" + one_line(attendee.email));

  debug_log(fmt::format("[build_vevent_ics] uid={} writing {} attachments\n", event.uid, event.attachments.size()));
  // Each attachment is traced, including one with neither address nor data, which gets no ATTACH
  // line.
  for (const records::EventAttachment& att : event.attachments) {
    const std::string format_param = att.mime_type.empty() ? "" : ";FMTTYPE=" + one_line(att.mime_type);
    const std::string filename_param =
        att.filename.empty() ? "" : ";FILENAME=" + quote_param_value(one_line(att.filename));
    debug_log(fmt::format("  ATTACH filename={} mime={} url_len={} inline_len={}\n", att.filename, att.mime_type,
                          att.url.size(), att.inline_base64.size()));
    // An address wins over inline data when an attachment has both, so the data is not written
    // then.
    if (!att.url.empty()) {
      fold_line(out, "ATTACH" + format_param + filename_param + ":" + one_line(att.url));
    } else if (!att.inline_base64.empty()) {
      // Breaks and spaces within the data are removed, leaving one unbroken value for fold_line to
      // split.
      fold_line(out, "ATTACH" + format_param + ";ENCODING=BASE64;VALUE=BINARY" + filename_param + ":" +
                         remove_chars(att.inline_base64, "\r\n "));
    }
  }
  out.append("END:VEVENT\r\n");
  out.append("END:VCALENDAR\r\n");
  return out;
}

}  // namespace velto::dav
