// Feeds arbitrary bytes to the multistatus scanner and walk, the text
// decoder, the UID test, the event listing's reply reader, the update merge
// and the calendar API item reader. Checks that every match lies inside the
// input and that decoding never grows a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dav/caldav_adapter.hpp"
#include "dav/google_events.hpp"
#include "dav/ical_merge.hpp"
#include "dav/multistatus.hpp"

namespace {

void inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::dav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const char* name : {"response", "href", "prop", "propstat", "calendar-data"}) {
    const auto all = find_all_tags(text, name);
    for (std::string_view m : all) inside(m, text);
    const auto first = find_tag(text, name);
    if (first.has_value() != !all.empty()) std::abort();
    if (first && first->data() != all.front().data()) std::abort();
  }
  for (const MultistatusEntry& entry : walk_multistatus(text)) inside(entry.prop, text);
  if (auto prop = successful_prop(text)) inside(*prop, text);
  if (decode_xml_text(text).size() > text.size()) std::abort();
  (void)clean_etag(text);
  (void)text_has_uid(text, "x");

  (void)read_calendar_query_reply(text, "fuzz", "20240101T000000Z", "20240201T000000Z");

  velto::records::CalendarEvent ev;
  ev.uid = "fuzz";
  ev.summary = "s";
  ev.start = "20240101T000000Z";
  ev.attendees = {{"A", "a@x"}};
  (void)merge_event_into_ics(text, ev, 0);

  const nlohmann::json item = nlohmann::json::parse(text, nullptr, false);
  if (!item.is_discarded()) {
    (void)google_event_from_item(item, "fuzz");
    (void)google_calendar_from_entry(item);
    (void)merge_google_event(item, ev);
  }
  return 0;
}
