// Home-set discovery and lookup by UID.
#include "dav/dav_discovery.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dav/dav_shared.hpp"
#include "dav/dav_urls.hpp"
#include "dav/debug_log.hpp"
#include "dav/multistatus.hpp"

namespace velto::dav {

// The filter asks for all events and names no UID; find_by_uid picks the match out of the reply.
const std::string_view kEventQueryBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<C:calendar-query xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
    "  <prop><getetag/><C:calendar-data/></prop>\n"
    "  <C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"/></C:comp-filter></C:filter>\n"
    "</C:calendar-query>";

// The filter is empty, so here too the UID is compared only after the reply has arrived.
const std::string_view kContactQueryBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CR:addressbook-query xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
    "  <prop><getetag/><CR:address-data/></prop>\n"
    "  <CR:filter/>\n"
    "</CR:addressbook-query>";

// The same name is requested in both the CalDAV and the CardDAV namespace, so one body serves
// either kind of home. `element` is inserted without escaping and must be a plain element name.
std::string home_set_body(std::string_view element) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
      "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
      "  <prop><C:{0}/><CR:{0}/></prop>\n"
      "</propfind>",
      element);
}

// Three outcomes matter to home_for: an error when the request failed, an empty optional when the
// reply names no home, and the absolute address otherwise. The strings are taken by value so that
// they live in the coroutine's frame across the await; `account` is a reference and must outlive
// it.
asio::awaitable<Result<std::optional<std::string>>> resolve_home_set(const DavAccount& account,
                                                                     std::string collection_url,
                                                                     std::string element) {
  auto asking = dav_propfind(account, collection_url, home_set_body(element), "0");
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  debug_log(
      fmt::format("[resolve_home_set] url={} local={} resp={}\n", redacted_url(collection_url), element, *reply));
  auto inner = find_tag(*reply, element);
  if (!inner) {
    debug_log("[resolve_home_set] find_tag returned None\n");
    co_return std::optional<std::string>();
  }
  debug_log(fmt::format("[resolve_home_set] inner: {}\n", *inner));
  auto href = find_tag(*inner, "href");
  if (!href) {
    debug_log("[resolve_home_set] no href in inner\n");
    co_return std::optional<std::string>();
  }
  debug_log(fmt::format("[resolve_home_set] href raw: {}\n", *href));
  // Trimmed before decoding and again after it, because a character reference such as &#10; turns
  // into white space only when decoded.
  const std::string decoded = decode_xml_text(trim_ascii(*href));
  std::string resolved = resolve_href(collection_url, trim_ascii(decoded));
  debug_log(fmt::format("[resolve_home_set] resolved: {}\n", resolved));
  co_return std::optional<std::string>(std::move(resolved));
}

namespace {

// One side's home: the found one, else the configured address. `final_`
// turns false when the lookup ended in an error.
asio::awaitable<std::optional<std::string>> home_for(const DavAccount& account,
                                                     const std::optional<std::string>& configured,
                                                     std::string element, bool& final_) {
  // A side that is not configured stays empty and costs no request.
  if (!configured) co_return std::nullopt;
  auto looking = resolve_home_set(account, *configured, std::move(element));
  auto found = co_await std::move(looking);
  if (!found) {
    // `final_` is only ever cleared, never set back, so an error on one side marks the whole
    // discovery even if the other side succeeds.
    final_ = false;
    co_return configured;
  }
  // An answer without a home is still an answer: the configured address is used and `final_` stays
  // as it was, so the result can be cached.
  if (!*found) co_return configured;
  co_return std::move(**found);
}

// Hands the homes back in one of two ways: as the result when both lookups were answered, or
// through `made` together with an error when they hold for this call only. discover_homes reads
// both.
asio::awaitable<Result<DavHomes>> discover_once(const DavAccount& account, std::optional<DavHomes>& made) {
  bool final_ = true;
  DavHomes homes;
  homes.base_url = account.base_url;
  // Each built in a named local, then awaited (GCC 12 and temporaries in an awaited call).
  auto calendar = home_for(account, account.caldav_url, "calendar-home-set", final_);
  // The two lookups run one after the other, each awaited to its end, so `final_` and `homes` are
  // not touched by both at once.
  homes.calendar_home = co_await std::move(calendar);
  auto contacts = home_for(account, account.carddav_url, "addressbook-home-set", final_);
  homes.addressbook_home = co_await std::move(contacts);
  // Homes come from the account's own servers, so their origins may get its credentials.
  if (homes.calendar_home) account.shared->trust_home(*homes.calendar_home);
  if (homes.addressbook_home) account.shared->trust_home(*homes.addressbook_home);
  if (!final_) {
    // Not cached: this call uses what it has, the next one asks again.
    made = std::move(homes);
    co_return fail("home-set lookup failed");
  }
  co_return homes;
}

}  // namespace

asio::awaitable<DavHomes> discover_homes(const DavAccount& account) {
  // Once the homes are known, each call returns a copy without sending a request.
  if (const DavHomes* known = account.shared->homes.get()) co_return *known;
  std::optional<DavHomes> uncached;
  // The lambda is no coroutine itself; it passes on references to `account` and `uncached`. The
  // latter lives in this frame, which lasts until the await below is over.
  auto init = [&account, &uncached]() { return discover_once(account, uncached); };
  auto getting = account.shared->homes.get_or_try_init(init);
  auto cell = co_await std::move(getting);
  if (cell) co_return **cell;
  // Filled only when this call ran discover_once itself and a lookup failed. It has to be tested
  // before the fallback, since one of its homes may have been found.
  if (uncached) co_return std::move(*uncached);
  // Cancelled while waiting for another caller's discovery: the configured addresses.
  DavHomes fallback;
  fallback.base_url = account.base_url;
  fallback.calendar_home = account.caldav_url;
  fallback.addressbook_home = account.carddav_url;
  co_return fallback;
}

namespace {

// `body` is copied before the first await, but `data_tag` is still read after it. It must
// therefore view text that outlives the operation, as the string literals of the two callers do.
asio::awaitable<Result<std::optional<FoundResource>>> find_by_uid(const DavAccount& account,
                                                                  std::string collection_url, std::string uid,
                                                                  std::string_view body, std::string_view data_tag) {
  auto asking = dav_report(account, std::move(collection_url), std::string(body), "1");
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  for (const MultistatusEntry& entry : walk_multistatus(*reply)) {
    auto data = find_tag(entry.prop, data_tag);
    // Responses without the object's text, such as one for the collection itself, cannot match and
    // are skipped.
    if (!data) continue;
    // The UID is compared in the decoded text, because XML escapes would hide a match: a UID a&b
    // arrives as a&amp;b. The decoded text is also what the caller receives.
    std::string decoded = decode_xml_text(*data);
    if (!text_has_uid(decoded, uid)) continue;
    FoundResource found;
    found.etag = clean_etag(find_tag(entry.prop, "getetag").value_or(std::string_view()));
    found.url = resolve_href(account.base_url, entry.href);
    found.data = std::move(decoded);
    // The first match in reply order wins; later objects with the same UID are not looked at.
    co_return std::optional<FoundResource>(std::move(found));
  }
  // No match is a successful result with an empty optional, so callers can tell it from a failed
  // request.
  co_return std::optional<FoundResource>();
}

}  // namespace

asio::awaitable<Result<std::optional<FoundResource>>> find_event_by_uid(const DavAccount& account,
                                                                        std::string collection_url, std::string uid) {
  auto op = find_by_uid(account, std::move(collection_url), std::move(uid), kEventQueryBody, "calendar-data");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::optional<FoundResource>>> find_contact_by_uid(const DavAccount& account,
                                                                          std::string collection_url,
                                                                          std::string uid) {
  auto op = find_by_uid(account, std::move(collection_url), std::move(uid), kContactQueryBody, "address-data");
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> put_found_resource(const DavAccount& account, const FoundResource& resource,
                                                 std::string content_type, std::string body, std::string operation) {
  std::vector<http::Header> headers = {{"Content-Type", std::move(content_type)}};
  // If-Match makes the server refuse the write when the resource has changed since it was looked
  // up. Without an entity tag the PUT is unconditional and replaces whatever is there.
  if (!resource.etag.empty()) headers.push_back({"If-Match", if_match_value(resource.etag)});
  auto sending = send_request(account, "PUT", resource.url, std::move(headers), std::move(body), Audience::dav);
  auto response = co_await std::move(sending);
  if (!response) co_return fail("PUT {}: {}", redacted_url(resource.url), response.error().text);
  // A refusal because of If-Match (412) ends here as well. Nothing is retried, so the caller has
  // to look the resource up again to get the current tag.
  if (response->status < 200 || response->status > 299)
    co_return fail("{}", refused_text(operation + " PUT", resource.url, *response));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_found_resource(const DavAccount& account, const FoundResource& resource,
                                                    std::string operation) {
  std::vector<http::Header> headers;
  // The same condition as in put_found_resource: with a tag, only the state that was looked up is
  // deleted.
  if (!resource.etag.empty()) headers.push_back({"If-Match", if_match_value(resource.etag)});
  auto sending = send_request(account, "DELETE", resource.url, std::move(headers), std::nullopt, Audience::dav);
  auto response = co_await std::move(sending);
  if (!response) co_return fail("DELETE {}: {}", redacted_url(resource.url), response.error().text);
  // A resource that vanished between lookup and delete counts as deleted.
  if ((response->status >= 200 && response->status <= 299) || response->status == 404) co_return Result<void>{};
  co_return fail("{}", refused_text(operation + " DELETE", resource.url, *response));
}

std::string if_match_value(std::string_view etag) {
  // The header needs the tag in double quotes: abc becomes "abc", while a tag that already starts
  // with a quote is passed on unchanged.
  if (etag.starts_with('"')) return std::string(etag);
  return "\"" + std::string(etag) + "\"";
}

}  // namespace velto::dav
