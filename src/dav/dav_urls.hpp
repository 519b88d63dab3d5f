// Address helpers of the DAV side: one path segment percent-encoded, an
// address redacted for messages, a name joined to a collection, an href made
// absolute, and server texts cut for error messages.
#pragma once

#include <string>
#include <string_view>

namespace velto::dav {

// ASCII letters, digits and "-._~" stay; every other byte becomes %XX with
// upper-case hex digits ("/" and "@" included).
std::string percent_encode_segment(std::string_view text);

// The address as error texts and log lines show it (http::redact_url:
// no user-info, query or fragment); empty when it does not parse.
std::string redacted_url(std::string_view url);

// The base without its trailing "/", one "/", the name without its leading "/".
std::string join_url(std::string_view base, std::string_view name);

// An href made absolute against `base`: an href starting with "http://" or
// "https://" stays as it is; otherwise it is resolved as a relative reference
// (RFC 3986 section 5.2) when the base parses (user-info dropped), else pasted after the base's
// origin (href with a leading "/") or joined to the base.
std::string resolve_href(std::string_view base, std::string_view href);

// At most 200 bytes of `text`, cut back to a UTF-8 character boundary, then
// "…"; a text of 200 bytes or fewer comes back unchanged.
std::string cut_for_message(std::string_view text);

}  // namespace velto::dav
