// Addresses as the HTTP client takes them: only absolute http and https
// addresses are fetched, redirect targets are resolved against the address
// that answered, and addresses shown in errors or logs carry no secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velto::http {

// A parsed absolute address.
struct Url {
  std::string text;    // the normalised address handed to the transport
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 literals without brackets; empty only for schemes not fetched
  std::uint16_t port = 0;  // explicit or the scheme's default
  std::string redacted;    // what errors and logs may show (see redact_url)

  bool is_http() const { return scheme == "http" || scheme == "https"; }
};

// Parses an absolute address. Leading and trailing C0 controls and spaces
// are dropped, and spaces and non-ASCII bytes after the host are
// percent-encoded, as browsers do; any other control character, a missing
// scheme or host, or a malformed address fails. Any scheme parses: the
// caller decides which it fetches (Url::is_http).
Result<Url> parse_url(std::string_view text);

// Resolves `reference` (absolute or relative, as in a Location header)
// against `base` (RFC 3986 section 5.2).
Result<Url> resolve_url(const Url& base, std::string_view reference);

// Same scheme, host and port (RFC 6454 section 5).
bool same_origin(const Url& a, const Url& b);

// The address with user-info, query and fragment removed, and the path
// segment after every "/Session/" written "…": that segment is a web
// session's credential. Used for every address in an error text or a log
// line. Text that does not parse as an address gives nothing.
std::optional<std::string> redact_url(std::string_view text);

// application/x-www-form-urlencoded serialisation (URL Standard): ASCII
// letters, digits and "*-._" stay, a space becomes "+", every other byte is
// written %XX with upper-case hex digits; names join values with "=", pairs
// join with "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace velto::http
