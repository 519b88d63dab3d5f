// The calendar side of the DAV adapter: calendar and event listing, and event
// creation, update and deletion, over CalDAV (RFC 4791) or the calendar API.
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/time.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/content_lines.hpp"
#include "dav/datetime.hpp"
#include "dav/dav_discovery.hpp"
#include "dav/dav_urls.hpp"
#include "dav/debug_log.hpp"
#include "dav/google_events.hpp"
#include "dav/ical_merge.hpp"
#include "dav/ical_read.hpp"
#include "dav/ical_write.hpp"
#include "dav/multistatus.hpp"
#include "dav/recurrence.hpp"

namespace velto::dav {
namespace {

using nlohmann::json;

// Asks for just the properties that caldav_calendars() uses or that describe the collection. The
// color lives in a vendor namespace, so a server may not know it and the reader must cope without
// it.
constexpr std::string_view kCalendarListBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:I=\"http://apple.com/ns/ical/\">\n"
    "  <prop>\n"
    "    <resourcetype/>\n"
    "    <displayname/>\n"
    "    <I:calendar-color/>\n"
    "    <C:supported-calendar-component-set/>\n"
    "  </prop>\n"
    "</propfind>";

// The id is encoded as a single path segment, so its reserved characters do not change the
// structure of the address. Callers append a query, or "/" and an event id.
std::string google_events_path(std::string_view calendar_id) {
  return "/calendar/v3/calendars/" + percent_encode_segment(calendar_id) + "/events";
}

// The first item of the calendar API's iCalUID search, or nothing.
asio::awaitable<Result<std::optional<json>>> find_google_event(const DavAccount& account, std::string calendar_id,
                                                               std::string uid) {
  // The API addresses an event by its own id, while callers hold the iCalendar UID, so updates and
  // deletions have to search first.
  const std::string url = google_api_url(account, google_events_path(calendar_id) + "?iCalUID=" +
                                                      percent_encode_segment(uid) + "&showDeleted=false&maxResults=5");
  auto asking = google_get_json(account, url);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply without a usable item gives an empty optional rather than an error. The caller decides
  // what that means: google_update() fails, google_delete() counts it as done.
  if (!reply->is_object()) co_return std::optional<json>();
  auto items = reply->find("items");
  if (items == reply->end() || !items->is_array() || items->empty()) co_return std::optional<json>();
  // Only an item with a text "id" is returned, because google_update() and google_delete() read
  // that member without checking it again.
  const json& first = (*items)[0];
  if (!first.is_object() || !first.contains("id") || !first["id"].is_string()) co_return std::optional<json>();
  co_return std::optional<json>(first);
}

// --- listing ---

asio::awaitable<Result<std::vector<CalendarInfo>>> caldav_calendars(const DavAccount& account) {
  // The calendars are found in two steps: discovery names the home collection, then a listing of
  // that home gives its members.
  const DavHomes homes = co_await discover_homes(account);
  if (!homes.calendar_home) co_return fail("Server does not advertise calendar-home-set");
  const std::string home = *homes.calendar_home;
  debug_log(fmt::format("[get_calendars] using home={}\n", redacted_url(home)));
  // Depth "1" covers the home and its direct children. The home answers as well, and the
  // resourcetype test below leaves it out when it is a plain collection.
  auto asking = dav_propfind(account, home, std::string(kCalendarListBody), "1");
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  debug_log(fmt::format("[get_calendars] response body len={}\n{}\n", reply->size(), *reply));
  // The entries are views into the reply text, so the reply must stay alive and unchanged until
  // the loop ends.
  const auto responses = find_all_tags(*reply, "response");
  debug_log(fmt::format("[get_calendars] find_all_tags(response) returned {} entries\n", responses.size()));
  std::vector<CalendarInfo> out;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    auto href_raw = find_tag(responses[i], "href");
    if (!href_raw) {
      debug_log(fmt::format("  response[{}] no href, skip\n", i));
      continue;
    }
    // The text is trimmed again after decoding, since entities or CDATA can hide white space from
    // the first trim.
    const std::string href = std::string(trim_ascii(decode_xml_text(trim_ascii(*href_raw))));
    const std::string_view type = find_tag(responses[i], "resourcetype").value_or(std::string_view());
    debug_log(fmt::format("  response[{}] href={} resourcetype={}\n", i, href, type));
    // The type is tested as text, not by resolving namespaces. The three patterns cover the prefix
    // "C" in either case, another prefix with an empty element such as "<cal:calendar/>", and no
    // prefix at all.
    const std::string lower = ascii_lower(type);
    if (lower.find("<c:calendar") == std::string::npos && lower.find(":calendar/") == std::string::npos &&
        lower.find("<calendar") == std::string::npos) {
      debug_log("    → skipped: no <c:calendar / :calendar/ / <calendar pattern\n");
      continue;
    }
    // A server can report found and missing properties of one resource in separate groups. Name
    // and color are read from the successful group only.
    auto prop = successful_prop(responses[i]);
    if (!prop) {
      debug_log("    → skipped: no OK propstat\n");
      continue;
    }
    const std::string_view name = trim_unicode_ws(find_tag(*prop, "displayname").value_or(std::string_view()));
    const std::string_view color = trim_unicode_ws(find_tag(*prop, "calendar-color").value_or(std::string_view()));
    CalendarInfo info;
    // The id is the resolved address, which caldav_events() and caldav_create() later use directly
    // as the request target. An href of "/cal/work/" on its own could not serve as that.
    info.id = resolve_href(account.base_url, href);
    debug_log(fmt::format("    → ACCEPTED as calendar: {}\n", info.id));
    // A calendar without a display name, or with a blank one, shows its href as the server sent
    // it, not the resolved id.
    info.name = name.empty() ? href : std::string(name);
    if (!color.empty()) info.color = std::string(color);
    info.writable = true;
    out.push_back(std::move(info));
  }
  debug_log(fmt::format("[get_calendars] returning {} calendars\n", out.size()));
  co_return out;
}

// Reads every page of a calendar API listing: `path` (which has a query
// already), then the same with each nextPageToken; `take` sees every entry of
// each page's "items". A reply that is not an object ends the listing.
asio::awaitable<Result<void>> google_pages(const DavAccount& account, std::string path,
                                           std::function<void(const json&)> take) {
  // Empty for the first request, then the token of the page to read next.
  std::optional<std::string> page;
  for (;;) {
    // The address is rebuilt from path each time, so only the latest token is in it. The token is
    // encoded because it is opaque text that may hold reserved characters.
    std::string paged = path;
    if (page) paged += "&pageToken=" + percent_encode_segment(*page);
    auto asking = google_get_json(account, google_api_url(account, paged));
    auto reply = co_await std::move(asking);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->is_object()) co_return Result<void>{};
    // A page without an "items" array does not end the listing; its nextPageToken is still
    // followed.
    if (auto items = reply->find("items"); items != reply->end() && items->is_array())
      for (const json& entry : *items) take(entry);
    auto next = reply->find("nextPageToken");
    if (next == reply->end() || !next->is_string()) co_return Result<void>{};
    page = next->get<std::string>();
  }
}

asio::awaitable<Result<std::vector<CalendarInfo>>> google_calendars(const DavAccount& account) {
  std::vector<CalendarInfo> out;
  // The callback refers to out in this coroutine's frame. That is sound because the listing is
  // awaited here, before the frame can end.
  std::function<void(const json&)> take = [&out](const json& entry) {
    // Entries that convert to nothing are left out without failing the listing.
    if (auto info = google_calendar_from_entry(entry)) out.push_back(std::move(*info));
  };
  auto listing = google_pages(account, "/calendar/v3/users/me/calendarList?maxResults=250", std::move(take));
  auto listed = co_await std::move(listing);
  // An error on a later page discards the calendars already collected, so the caller gets a full
  // list or an error.
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return out;
}

}  // namespace

std::string events_query_body(std::string_view start, std::string_view end) {
  // Both places take the same two texts, so the server expands recurrences over exactly the range
  // it filters by. The texts go in unescaped and must be plain iCalendar UTC times. A literal
  // brace added to this format string would have to be doubled.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<C:calendar-query xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
      "  <prop>\n"
      "    <getetag/>\n"
      "    <C:calendar-data>\n"
      "      <C:expand start=\"{0}\" end=\"{1}\"/>\n"
      "    </C:calendar-data>\n"
      "  </prop>\n"
      "  <C:filter>\n"
      "    <C:comp-filter name=\"VCALENDAR\">\n"
      "      <C:comp-filter name=\"VEVENT\">\n"
      "        <C:time-range start=\"{0}\" end=\"{1}\"/>\n"
      "      </C:comp-filter>\n"
      "    </C:comp-filter>\n"
      "  </C:filter>\n"
      "</C:calendar-query>",
      start, end);
}

namespace {

asio::awaitable<Result<std::vector<records::CalendarEvent>>> caldav_events(const DavAccount& account,
                                                                           std::string calendar_id, std::string from,
                                                                           std::string to) {
  // The converted texts serve both the query and the local expansion in
  // read_calendar_query_reply(), so both work on the same range.
  const std::string start = ical_utc_from_digits(from);
  const std::string end = ical_utc_from_digits(to);
  // The calendar id is the collection's address, and depth "1" reaches the event resources
  // directly inside it.
  auto asking = dav_report(account, calendar_id, events_query_body(start, end), "1");
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_calendar_query_reply(*reply, calendar_id, start, end);
}

asio::awaitable<Result<std::vector<records::CalendarEvent>>> google_events(const DavAccount& account,
                                                                           std::string calendar_id, std::string from,
                                                                           std::string to) {
  // The bounds pass through the same iCalendar form as in caldav_events(), so both kinds of
  // account read the caller's digits alike. They are encoded because they become query values.
  const std::string time_min = percent_encode_segment(ical_to_iso_utc(ical_utc_from_digits(from)));
  const std::string time_max = percent_encode_segment(ical_to_iso_utc(ical_utc_from_digits(to)));
  std::vector<records::CalendarEvent> out;
  // calendar_id is this coroutine's own copy, so the reference in the callback stays valid while
  // the pages are read.
  std::function<void(const json&)> take = [&out, &calendar_id](const json& item) {
    if (auto ev = google_event_from_item(item, calendar_id)) out.push_back(std::move(*ev));
  };
  // singleEvents=true makes the API return each occurrence as an event of its own, so this path
  // needs no expand_recurrences(). Ordering by startTime is accepted only together with it.
  const std::string path = google_events_path(calendar_id) +
                           "?singleEvents=true&orderBy=startTime&showDeleted=false&maxResults=2500&timeMin=" +
                           time_min + "&timeMax=" + time_max;
  auto listing = google_pages(account, path, std::move(take));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return out;
}

// --- changes over CalDAV ---

asio::awaitable<Result<std::string>> caldav_create(const DavAccount& account, std::string calendar_id,
                                                   records::CalendarEvent event) {
  // No lookup comes before this request, so the token has to be refreshed here explicitly.
  auto fresh = co_await ensure_access_token(account);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  std::string uid = event.uid;
  // A UID given by the caller is kept; a random one is made only when it is empty.
  if (uid.empty()) {
    auto made = random_uuid_v4();
    if (!made) co_return std::unexpected(std::move(made.error()));
    uid = std::move(*made);
  }
  // The UID goes back into the event so that the calendar text, the resource name and the returned
  // value all agree.
  event.uid = uid;
  const std::string url = join_url(calendar_id, percent_encode_segment(uid) + ".ics");
  // "If-None-Match: *" lets the PUT succeed only when nothing exists at that address, so creating
  // an event cannot overwrite one with the same name.
  auto sending = send_request(account, "PUT", url,
                           {{"Content-Type", "text/calendar; charset=utf-8"}, {"If-None-Match", "*"}},
                           build_vevent_ics(event), Audience::dav);
  auto response = co_await std::move(sending);
  // Two kinds of failure are told apart: no response at all, reported here with the transport's
  // error, and a response outside 200 to 299, reported below with the server's refusal.
  if (!response) co_return fail("PUT {}: {}", redacted_url(url), response.error().text);
  if (response->status < 200 || response->status > 299)
    co_return fail("{}", refused_text("create_event PUT", url, *response));
  co_return uid;
}

asio::awaitable<Result<void>> caldav_update(const DavAccount& account, std::string calendar_id, std::string uid,
                                            records::CalendarEvent event) {
  // The resource is searched for by UID instead of being built from it, because another client may
  // have stored the event under a different name.
  auto looking = find_event_by_uid(account, calendar_id, uid);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return fail("update_event: UID {} not found in {}", uid, calendar_id);
  // The UID that was looked up replaces whatever the event carries, so an update cannot change the
  // event's identity.
  event.uid = uid;
  // The stored calendar text is the base of the merge, so the resource is not rebuilt from the
  // event alone. The current time is passed in for the merge to use.
  std::string body = merge_event_into_ics((*found)->data, event, now_unix_ms());
  auto writing = put_found_resource(account, **found, "text/calendar; charset=utf-8", std::move(body), "update_event");
  co_return co_await std::move(writing);
}

asio::awaitable<Result<void>> caldav_delete(const DavAccount& account, std::string calendar_id, std::string uid) {
  auto looking = find_event_by_uid(account, calendar_id, uid);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Here a missing event is an error, whereas google_delete() reports success for it.
  if (!*found) co_return fail("delete_event: UID {} not found in {}", uid, calendar_id);
  auto deleting = delete_found_resource(account, **found, "delete_event");
  co_return co_await std::move(deleting);
}

// --- changes over the calendar API ---

asio::awaitable<Result<std::string>> google_create(const DavAccount& account, std::string calendar_id,
                                                   records::CalendarEvent event) {
  // As in caldav_create(), nothing before this point has refreshed the token.
  auto fresh = co_await ensure_access_token(account);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const std::string url = google_api_url(account, google_events_path(calendar_id));
  auto sending = send_request(account, "POST", url, {{"Content-Type", "application/json"}},
                           build_google_event_json(event).dump(), Audience::google);
  auto response = co_await std::move(sending);
  if (!response) co_return fail("google POST {}: {}", redacted_url(url), response.error().text);
  if (response->status < 200 || response->status > 299)
    co_return fail("{}", refused_text("create_event(google)", url, *response));
  // The event exists once the status is a success, so a reply that cannot be read is not treated
  // as a failure.
  const json reply = json::parse(response->text(), nullptr, false);
  if (reply.is_object()) {
    // iCalUID is preferred because later updates and deletions search by it. The key is chosen by
    // presence alone: if iCalUID is there but empty or not text, "id" is not tried and the event's
    // own UID is returned.
    const char* key = reply.contains("iCalUID") ? "iCalUID" : "id";
    if (auto it = reply.find(key); it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      co_return it->get<std::string>();
  }
  co_return event.uid;
}

asio::awaitable<Result<void>> google_update(const DavAccount& account, std::string calendar_id, std::string uid,
                                            records::CalendarEvent event) {
  // The lookup makes sure the token is fresh.
  auto looking = find_google_event(account, calendar_id, uid);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return fail("update_event(google): UID {} not found in {}", uid, calendar_id);
  // The id is copied and the address built before the found item is moved into the merge below;
  // afterwards the item can no longer be read.
  const std::string id = (**found)["id"].get<std::string>();
  const std::string url = google_api_url(account, google_events_path(calendar_id) + "/" + percent_encode_segment(id));
  // A PUT in this API replaces the whole event, so the changes are laid over the fetched item
  // instead of being sent alone.
  std::string body = merge_google_event(std::move(**found), event).dump();
  auto sending = send_request(account, "PUT", url, {{"Content-Type", "application/json"}}, std::move(body),
                           Audience::google);
  auto response = co_await std::move(sending);
  if (!response) co_return fail("google PUT {}: {}", redacted_url(url), response.error().text);
  if (response->status < 200 || response->status > 299)
    co_return fail("{}", refused_text("update_event(google)", url, *response));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> google_delete(const DavAccount& account, std::string calendar_id, std::string uid) {
  // The lookup makes sure the token is fresh.
  auto looking = find_google_event(account, calendar_id, uid);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An event that is already gone is what the caller asked for, so this counts as success and no
  // request is sent.
  if (!*found) co_return Result<void>{};
  const std::string id = (**found)["id"].get<std::string>();
  const std::string url = google_api_url(account, google_events_path(calendar_id) + "/" + percent_encode_segment(id));
  auto sending = send_request(account, "DELETE", url, {}, std::nullopt, Audience::google);
  auto response = co_await std::move(sending);
  if (!response) co_return fail("google DELETE {}: {}", redacted_url(url), response.error().text);
  // 404 and 410 mean the event vanished between the lookup and this request, which is the same
  // outcome as a deletion.
  const int s = response->status;
  if ((s >= 200 && s <= 299) || s == 404 || s == 410) co_return Result<void>{};
  co_return fail("{}", refused_text("delete_event(google)", url, *response));
}

}  // namespace

std::vector<records::CalendarEvent> read_calendar_query_reply(std::string_view reply, std::string_view calendar_id,
                                                              std::string_view range_start,
                                                              std::string_view range_end) {
  // Responses are handled independently: one without a successful property group, without calendar
  // data or with blank data is skipped, and the others are still read.
  const std::vector<std::string_view> responses = find_all_tags(reply, "response");
  std::vector<records::CalendarEvent> events;
  // One event per response is only a starting size; a response with several blocks, or the
  // expansion at the end, can give more.
  events.reserve(responses.size());
  // Built once here and passed to each parsed event, as they all belong to the same calendar.
  const records::SharedText shared_calendar_id(calendar_id);
  for (std::string_view response : responses) {
    auto prop = successful_prop(response);
    if (!prop) continue;
    auto data = find_tag(*prop, "calendar-data");
    if (!data) continue;
    // Most servers send the data without entities or CDATA: then decoding
    // would give the same bytes, and the reply is read in place.
    std::string decoded;
    std::string_view text = *data;
    if (data->find('&') != std::string_view::npos || data->find("<![CDATA[") != std::string_view::npos) {
      // decoded is declared outside this block because text points into it until the response has
      // been split.
      decoded = decode_xml_text(*data);
      text = decoded;
    }
    text = trim_ascii(text);
    if (text.empty()) continue;
    // One resource can hold several VEVENT blocks, such as a recurring master and its changed
    // occurrences, and each becomes an event of its own. A block that does not parse is dropped.
    for (std::string& block : split_vevent_blocks(text))
      if (auto ev = parse_vevent_block(std::move(block), shared_calendar_id)) events.push_back(std::move(*ev));
  }
  // Expansion runs once over the events of all responses, so a master and its changed occurrences
  // are in the list together. The range must be the one the query was sent with.
  return expand_recurrences(std::move(events), range_start, range_end);
}

// Like the methods below, this picks the calendar API or CalDAV by the account's is_google flag.
// The operation holds a reference to account_, so the adapter must outlive it.
asio::awaitable<Result<std::vector<CalendarInfo>>> CaldavAdapter::get_calendars() const {
  if (account_.is_google) {
    auto op = google_calendars(account_);
    co_return co_await std::move(op);
  }
  auto op = caldav_calendars(account_);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<records::CalendarEvent>>> CaldavAdapter::get_events(std::string_view calendar_id,
                                                                                       std::string_view from,
                                                                                       std::string_view to) const {
  // The views are copied into strings that the inner coroutine owns, so they survive its
  // suspensions. An awaitable starts only when awaited, so the caller's texts must still be alive
  // at that point.
  if (account_.is_google) {
    auto op = google_events(account_, std::string(calendar_id), std::string(from), std::string(to));
    co_return co_await std::move(op);
  }
  auto op = caldav_events(account_, std::string(calendar_id), std::string(from), std::string(to));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> CaldavAdapter::create_event(std::string_view calendar_id,
                                                                 records::CalendarEvent event) const {
  // Returns the UID to use in later calls. It can differ from the one in the event when that was
  // empty or when the calendar API answers with its own.
  if (account_.is_google) {
    auto op = google_create(account_, std::string(calendar_id), std::move(event));
    co_return co_await std::move(op);
  }
  auto op = caldav_create(account_, std::string(calendar_id), std::move(event));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> CaldavAdapter::update_event(std::string_view calendar_id, std::string_view uid,
                                                          records::CalendarEvent event) const {
  // Both branches look the event up by UID first and fail when it is missing, so an update does
  // not create an event.
  if (account_.is_google) {
    auto op = google_update(account_, std::string(calendar_id), std::string(uid), std::move(event));
    co_return co_await std::move(op);
  }
  auto op = caldav_update(account_, std::string(calendar_id), std::string(uid), std::move(event));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> CaldavAdapter::delete_event(std::string_view calendar_id, std::string_view uid) const {
  // The branches differ for an unknown UID: the calendar API side reports success, the CalDAV side
  // an error.
  if (account_.is_google) {
    auto op = google_delete(account_, std::string(calendar_id), std::string(uid));
    co_return co_await std::move(op);
  }
  auto op = caldav_delete(account_, std::string(calendar_id), std::string(uid));
  co_return co_await std::move(op);
}

}  // namespace velto::dav
