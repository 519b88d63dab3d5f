// Calendar event records as the front-end sees them; the calendar adapters
// map them to and from their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/address.hpp"
#include "records/shared_text.hpp"

namespace velto::records {

// An attachment given by a link (`url`) or carried whole (`inline_base64`);
// the one not in use is the empty text.
struct EventAttachment {
  std::string filename;
  std::string mime_type;
  std::string url;
  std::string inline_base64;
  std::uint64_t size = 0;  // bytes; 0 when not given

  friend bool operator==(const EventAttachment&, const EventAttachment&) = default;
};

// One event; no value is checked by the record itself. The texts a listing
// repeats are shared texts: every event of a calendar has the same id, and
// every instance of a recurring event its master's title, description,
// location and raw block.
struct CalendarEvent {
  std::string uid;
  SharedText calendar_id;
  SharedText summary;
  SharedText description;
  SharedText location;
  std::string start;
  std::string end;
  bool all_day = false;
  std::optional<std::string> recurrence;
  std::vector<Address> attendees;
  std::optional<Address> organizer;
  std::string status;
  std::optional<std::string> color;
  std::vector<EventAttachment> attachments;
  SharedText ical_raw;

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

}  // namespace velto::records
