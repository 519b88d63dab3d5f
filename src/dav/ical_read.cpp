// iCalendar event reading: cutting a resource into VEVENT blocks and filling
// a CalendarEvent from one block, property by property.
#include "dav/ical_read.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "dav/content_lines.hpp"
#include "dav/debug_log.hpp"

namespace velto::dav {
namespace {

// Turns iCalendar text into event records in two steps. split_vevent_blocks unfolds a resource and
// cuts it into one text per event; parse_vevent_block then takes such a text, keeps it as the
// event's raw form and fills the fields from its lines. Both steps walk the lines with a callback
// that returns true to go on and false to stop. Attachments are also reported to the debug sink,
// by the length of their value and not its content.
bool starts_with_upper(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && iequals_ascii(line.substr(0, prefix.size()), prefix);
}

// Without a CN parameter the name stays empty.
records::Address address_from(const ContentLine& cl) {
  records::Address a;
  a.email = strip_mailto(cl.value);
  if (const std::string* cn = cl.param("CN")) a.name = *cn;
  return a;
}

// Either mark is enough, VALUE=BINARY or a base64 ENCODING, so an attachment that carries just one
// of them is still read as inline data and not as an address.
bool is_inline_attach(const ContentLine& cl) {
  if (const std::string* v = cl.param("VALUE"); v && iequals_ascii(*v, "BINARY")) return true;
  if (const std::string* e = cl.param("ENCODING"); e && (iequals_ascii(*e, "BASE64") || iequals_ascii(*e, "B")))
    return true;
  return false;
}

// Debug-style quoting for the trace line, so a parameter value cannot end
// the line early.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c))));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
}

void trace_attach(const ContentLine& cl) {
  std::string line = "[parse_vevent] ATTACH found: params={";
  bool first = true;
  for (const auto& [name, value] : cl.params) {
    if (!first) line.append(", ");
    first = false;
    append_quoted(line, name);
    line.append(": ");
    append_quoted(line, value);
  }
  line.append(fmt::format("}} value_len={}\n", cl.value.size()));
  debug_log(line);
}

// `number` is the attachment's position in the event, counted from one, and is used just to name
// inline data that has no file name.
records::EventAttachment attachment_from(const ContentLine& cl, std::size_t number) {
  records::EventAttachment att;
  if (const std::string* fmttype = cl.param("FMTTYPE")) att.mime_type = *fmttype;
  std::string chosen;
  // FILENAME wins when both parameters are present.
  if (const std::string* filename = cl.param("FILENAME")) chosen = *filename;
  else if (const std::string* apple = cl.param("X-APPLE-FILENAME")) chosen = *apple;
  if (is_inline_attach(cl)) {
    // Line breaks and spaces are removed first, so they do not count towards the size below.
    att.inline_base64 = remove_chars(cl.value, "\r\n ");
    // Four base64 characters carry three bytes, so 8 characters give 6. Padding is counted as
    // data, so the figure can be up to two bytes high: "TQ==" gives 3 for a single byte.
    att.size = static_cast<std::uint64_t>(att.inline_base64.size()) * 3 / 4;
    att.filename = chosen.empty() ? fmt::format("attachment-{}.bin", number) : chosen;
  } else {
    att.url = std::string(cl.value);
    if (!chosen.empty()) {
      att.filename = chosen;
    } else {
      // The name is what follows the last slash: "files/plan.pdf" gives "plan.pdf". A value
      // without a slash is used whole, and one that ends in a slash gives an empty name.
      const std::size_t slash = cl.value.rfind('/');
      att.filename = std::string(slash == std::string_view::npos ? cl.value : cl.value.substr(slash + 1));
    }
  }
  return att;
}

}  // namespace

std::vector<std::string> split_vevent_blocks(std::string_view calendar_data) {
  std::vector<std::string> blocks;
  std::string block;
  bool in_block = false;
  // A line's view need not point into `calendar_data`, so the pointer is checked to lie within it
  // before the remaining length is worked out. The reservation is capped at 8192 bytes.
  for_each_unfolded_line(calendar_data, [&](std::string_view line) {
    if (starts_with_upper(line, "BEGIN:VEVENT")) {
      block.clear();  // an unterminated earlier block is discarded
      // Sized once for the usual resource of one event: the rest of the data.
      if (line.data() >= calendar_data.data() && line.data() < calendar_data.data() + calendar_data.size())
        block.reserve(std::min<std::size_t>(calendar_data.data() + calendar_data.size() - line.data(), 8192));
      block.append(line);
      in_block = true;
    } else if (in_block) {
      // The LF goes before each further line, so a block has none after its END line.
      block.push_back('\n');
      block.append(line);
      if (starts_with_upper(line, "END:VEVENT")) {
        // The block is kept for as long as its event, so large spare capacity is given back: 1000
        // bytes in a buffer of 8192 exceed the limit of 2064 and are shrunk.
        if (block.capacity() > 2 * block.size() + 64) block.shrink_to_fit();
        blocks.push_back(std::move(block));
        // A moved-from string has no specified content, so it is replaced before the next block.
        block = std::string();
        in_block = false;
      }
    }
    return true;
  });
  // Text without a complete event is handed on whole, so callers always get at least one block;
  // parse_vevent_block then decides whether it is usable.
  if (blocks.empty()) blocks.emplace_back(calendar_data);
  return blocks;
}

std::optional<records::CalendarEvent> parse_vevent(std::string_view block, std::string_view calendar_id) {
  return parse_vevent_block(std::string(block), records::SharedText(calendar_id));
}

std::optional<records::CalendarEvent> parse_vevent_block(std::string block_text,
                                                         const records::SharedText& calendar_id) {
  records::CalendarEvent ev;
  ev.calendar_id = calendar_id;
  ev.ical_raw = std::move(block_text);
  // The view must come after the move, since `block_text` no longer holds the text. It points into
  // the event's own string, which must not change while the lines are read.
  const std::string_view block = ev.ical_raw;
  bool inside = false;
  int alarm_depth = 0;
  for_each_unfolded_line(block, [&](std::string_view line) {
    const ContentLine cl = parse_content_line(line);
    // A to-do is read through the same fields as an event.
    if (cl.name == "BEGIN" && (cl.value == "VEVENT" || cl.value == "VTODO")) {
      inside = true;
      return true;
    }
    if (inside && cl.name == "BEGIN" && cl.value == "VALARM") {
      ++alarm_depth;
      return true;
    }
    if (inside && cl.name == "END" && cl.value == "VALARM") {
      // A stray END must not take the count below zero, or a later alarm's properties would be
      // read as the event's.
      if (alarm_depth > 0) --alarm_depth;
      return true;
    }
    // Reading stops at the first END, so a text with several events yields the first one.
    if (inside && cl.name == "END" && (cl.value == "VEVENT" || cl.value == "VTODO")) return false;
    // Skips lines outside the event, such as the calendar's header, and lines within alarms, whose
    // DESCRIPTION would otherwise replace the event's.
    if (!inside || alarm_depth > 0) return true;

    // A repeated single-valued property overwrites the earlier one, while attendees and
    // attachments add up.
    const std::string& n = cl.name;
    if (n == "UID") {
      ev.uid = std::string(cl.value);
    } else if (n == "SUMMARY") {
      ev.summary = unescape_text(cl.value);
    } else if (n == "DESCRIPTION") {
      ev.description = unescape_text(cl.value);
    } else if (n == "LOCATION") {
      ev.location = unescape_text(cl.value);
    } else if (n == "DTSTART") {
      // A TZID parameter is not copied to the record; it remains in ical_raw.
      ev.start = std::string(cl.value);
      if (const std::string* v = cl.param("VALUE"); v && *v == "DATE") ev.all_day = true;
    } else if (n == "DTEND") {
      ev.end = std::string(cl.value);
    } else if (n == "RRULE") {
      ev.recurrence = std::string(cl.value);
    } else if (n == "STATUS") {
      ev.status = std::string(cl.value);
    } else if (n == "ATTENDEE") {
      ev.attendees.push_back(address_from(cl));
    } else if (n == "ORGANIZER") {
      ev.organizer = address_from(cl);
    } else if (n == "ATTACH") {
      trace_attach(cl);
      ev.attachments.push_back(attachment_from(cl, ev.attachments.size() + 1));
    }
    return true;
  });
  // Without a uid or a start the event is dropped, raw text included.
  if (ev.uid.empty() || ev.start.empty()) return std::nullopt;
  if (!ev.attachments.empty())
    debug_log(fmt::format("[parse_vevent] uid={} returned with {} attachments\n", ev.uid, ev.attachments.size()));
  return ev;
}

}  // namespace velto::dav
