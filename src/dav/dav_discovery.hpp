// Discovery of the calendar and address-book home collections (RFC 4791
// section 6.2.1, RFC 6352 section 7.1.1) and the lookup of one resource by
// its UID in a collection, and the guarded writes to a resource found so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "dav/dav_request.hpp"

namespace velto::dav {

// The PROPFIND body that asks for the home-set element `element` in both the
// CalDAV and the CardDAV namespace.
std::string home_set_body(std::string_view element);

// The REPORT bodies that ask for every event / every contact of a collection
// with its ETag and data (the UID is matched on this side).
extern const std::string_view kEventQueryBody;
extern const std::string_view kContactQueryBody;

// The home named by `element` ("calendar-home-set", "addressbook-home-set")
// on `collection_url`, resolved against that URL; nothing when the reply has
// no such element or no href in it. The PROPFIND's error text passes through.
asio::awaitable<Result<std::optional<std::string>>> resolve_home_set(const DavAccount& account,
                                                                     std::string collection_url,
                                                                     std::string element);

// The account's homes, found once per account and shared by its copies. A
// lookup that fails falls back to the configured address for this call and
// is asked again by the next; a reply without the element is final. Never fails.
asio::awaitable<DavHomes> discover_homes(const DavAccount& account);

// One resource found by UID.
struct FoundResource {
  std::string url;   // absolute
  std::string etag;  // without quotes; empty when the server gave none
  std::string data;  // the stored iCalendar or vCard text, decoded
};

// The first resource of the collection whose data has the UID, or nothing.
// The REPORT's error text passes through.
asio::awaitable<Result<std::optional<FoundResource>>> find_event_by_uid(const DavAccount& account,
                                                                        std::string collection_url, std::string uid);
asio::awaitable<Result<std::optional<FoundResource>>> find_contact_by_uid(const DavAccount& account,
                                                                          std::string collection_url,
                                                                          std::string uid);

// Writes `body` over a found resource, guarded by its entity tag (If-Match
// when it has one). Errors: "PUT <url>: <error>" when no response came,
// "<operation> PUT <url> → <status>: <cut body>" for a status outside 200..299.
asio::awaitable<Result<void>> put_found_resource(const DavAccount& account, const FoundResource& resource,
                                                 std::string content_type, std::string body, std::string operation);

// Deletes a found resource, guarded by its entity tag; a 404 counts as
// deleted. Errors: "DELETE <url>: <error>", "<operation> DELETE <url> → …".
asio::awaitable<Result<void>> delete_found_resource(const DavAccount& account, const FoundResource& resource,
                                                    std::string operation);

// The If-Match value of an ETag: unchanged when it starts with a double
// quote, else wrapped in double quotes.
std::string if_match_value(std::string_view etag);

}  // namespace velto::dav
