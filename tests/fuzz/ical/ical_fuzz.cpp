// Feeds arbitrary bytes to the iCalendar reader, the recurrence expansion and,
// for every event read, the writer; checks that written text stays one event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dav/content_lines.hpp"
#include "dav/ical_read.hpp"
#include "dav/ical_write.hpp"
#include "dav/recurrence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::dav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<velto::records::CalendarEvent> events;
  for (const std::string& block : split_vevent_blocks(text)) {
    if (auto ev = parse_vevent(block, "fuzz")) events.push_back(std::move(*ev));
  }
  for (const auto& ev : events) {
    const std::string ics = build_vevent_ics(ev, 0);
    // Written text is exactly one VEVENT whose physical lines fit in 75 octets.
    if (split_vevent_blocks(ics).size() != 1) std::abort();
    std::size_t pos = 0;
    while (pos < ics.size()) {
      const std::size_t end = ics.find("\r\n", pos);
      if (end == std::string::npos || end - pos > 75) std::abort();
      pos = end + 2;
    }
    (void)parse_vevent(split_vevent_blocks(ics).front(), "fuzz");
  }
  (void)expand_recurrences(std::move(events), "20240101T000000Z", "20240131T000000Z");
  return 0;
}
