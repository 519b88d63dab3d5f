// The DAV side's request layer: one account's connection state (shared by its
// calendar and contacts copies), the freshness of its OAuth2 access token, and
// the one place where CalDAV, CardDAV and calendar API requests are
// authenticated and sent.
//
// Credentials go only where they belong: a DAV request carries Authorization
// only when its address (and every redirect's) is on the origin of the
// account's calendar or address-book address or of a home found there; a
// calendar API request carries only a Bearer token, and only to the API's
// origin. Any other address is refused before anything is sent. Every
// request is bounded by Durations::dav_request (Durations::http_connect for
// the connection set-up).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace velto::dav {

// The account's OAuth2 tokens as the DAV side holds them.
struct DavTokenState {
  std::optional<std::int64_t> expires_at;  // seconds since 1970
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> token_url;

  friend bool operator==(const DavTokenState&, const DavTokenState&) = default;
};

// The discovered home collections.
struct DavHomes {
  std::string base_url;
  std::optional<std::string> calendar_home;     // absent only without a calendar address
  std::optional<std::string> addressbook_home;  // absent only without an address-book address

  friend bool operator==(const DavHomes&, const DavHomes&) = default;
};

// Writes refreshed tokens into the account's stored record (a blocking job,
// run on the blocking pool). Its failure is ignored: the tokens stay in memory.
using TokenSaver = std::function<Result<void>(const std::string& account_id, const std::string& access_token,
                                              const std::optional<std::string>& refresh_token,
                                              std::optional<std::uint64_t> expires_at)>;

// The calendar API's origin for real accounts.
inline constexpr std::string_view kGoogleApiBase = "https://www.googleapis.com";

// What an account record gives its DAV side.
struct DavAccountSettings {
  std::string account_id;
  std::string base_url;  // the calendar address when set, else the address-book address
  std::string username;
  std::string password;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
  DavTokenState tokens;
  bool is_google = false;
  // Where calendar API requests go: an origin, optionally with a path prefix
  // (tests point it at their imitation).
  std::string google_api_base{kGoogleApiBase};
  TokenSaver save_tokens;  // may be empty
};

// Shared inner state: token state and refresh turn, discovery cell, trusted origins.
struct DavShared;

// One account's DAV connection. Copies share the token state, the HTTP client
// and the discovery result; the texts are their own.
struct DavAccount {
  std::string account_id;
  std::string base_url;
  std::string username;
  std::string password;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
  std::shared_ptr<DavShared> shared;
  std::shared_ptr<http::Client> http;
  bool is_google = false;
  std::string google_api_base;
};

// Builds the connection with a new HTTP client (default settings,
// certificates verified); fails only when the client cannot be made.
Result<DavAccount> make_dav_account(DavAccountSettings settings);

// The token state as it is now (tests and diagnostics).
asio::awaitable<DavTokenState> current_tokens(const DavAccount& account);

// True when the tokens are to be refreshed at `now_s` (seconds since 1970):
// refresh token, token URL, client id and expiry present, and the expiry,
// read unsigned, at most `margin_s` ahead.
bool needs_token_refresh(const DavTokenState& tokens, std::uint64_t now_s, std::uint64_t margin_s);

// Makes sure the access token is fresh. One refresh runs at a time per
// account; callers that found the token stale while it ran take its outcome.
// Failure: "token refresh: <error>", and nothing is sent.
asio::awaitable<Result<void>> ensure_access_token(const DavAccount& account);

// Who a request is for.
enum class Audience {
  dav,     // the CalDAV/CardDAV servers: Bearer with an access token held, else Basic
  google,  // the calendar API: Bearer only
};

// The Authorization value for `audience` right now (waits for a token update
// in progress), or nothing (a calendar API request without an access token).
asio::awaitable<std::optional<std::string>> authorization_value(const DavAccount& account, Audience audience);

// True when `target` is on an origin that may receive the account's
// credentials for `audience`: the calendar API's origin for Audience::google;
// for Audience::dav the origin of the calendar or address-book address, or of
// a home found there.
bool origin_allowed(const DavAccount& account, const http::Url& target, Audience audience);

// Why a request got no usable response.
struct SendFailure {
  bool body = false;  // the response head arrived, its body failed
  std::string text;   // the HTTP client's error text, or why the address was refused
};

// Sends `request` (method, address, headers and body set by the caller) with
// the account's credentials, its time limits and same-origin redirects
// followed by hand (at most 10; the body is sent again). An address outside
// the audience's origins, also as a redirect target, fails without sending.
asio::awaitable<std::expected<http::Response, SendFailure>> send_authorized(const DavAccount& account,
                                                                          http::Request request, Audience audience);

// send_authorized of a request built from its parts.
asio::awaitable<std::expected<http::Response, SendFailure>> send_request(const DavAccount& account, std::string method,
                                                                         std::string url,
                                                                         std::vector<http::Header> headers,
                                                                         std::optional<std::string> body,
                                                                         Audience audience);

// "<number> <reason>", or "<number> <unknown status code>".
std::string status_text(int status);

// A response whose status is outside 200..299, as the error texts quote it:
// "<prefix> <redacted url> → <status>: <cut body>".
std::string refused_text(std::string_view prefix, std::string_view url, const http::Response& response);

// PROPFIND and REPORT with an XML body and a Depth header. Errors (addresses
// redacted as in every error text of this layer):
// "PROPFIND <url>: <client error>", "PROPFIND <url> body: <client error>",
// "PROPFIND <url> → <status>: <cut body>" (REPORT alike).
asio::awaitable<Result<std::string>> dav_propfind(const DavAccount& account, std::string url, std::string body,
                                                  std::string depth);
asio::awaitable<Result<std::string>> dav_report(const DavAccount& account, std::string url, std::string body,
                                                std::string depth);

// GET of a calendar API address, parsed as JSON. Errors: "google GET <url>: …",
// "google GET <url> → <status>: <cut body>", "google JSON parse (<url>): …".
asio::awaitable<Result<nlohmann::json>> google_get_json(const DavAccount& account, std::string url);

// The calendar API address of `path_and_query` ("/calendar/v3/...").
std::string google_api_url(const DavAccount& account, std::string_view path_and_query);

}  // namespace velto::dav
