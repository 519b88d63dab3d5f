// Request bodies of the address-book listing and contact sync (RFC 6352 §8,
// RFC 6578 §3.2). Lines are joined by LF with none after the last; values
// from outside (tokens, hrefs) are escaped so that they stay element text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::dav {

// "&" first, then "<", ">", '"' and "'" as their predefined entities.
std::string xml_escape(std::string_view text);

// PROPFIND on the address-book home: resource type and display name.
std::string addressbook_list_body();
// sync-collection from `sync_token`; an empty token asks for the current one.
std::string sync_collection_body(std::string_view sync_token);
// addressbook-multiget of the given absolute addresses, with etag and card.
std::string addressbook_multiget_body(const std::vector<std::string>& hrefs);
// addressbook-query for every card of a book (a filter any card passes).
std::string addressbook_query_body();
// PROPFIND asking a book's members for etag and card, for servers that answer
// the query with nothing usable.
std::string addressbook_propfind_body();

}  // namespace velto::dav
