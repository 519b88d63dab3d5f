// Requests to an OAuth2 token endpoint (RFC 6749 section 4.1.3 code exchange
// with the RFC 7636 verifier, section 6 refresh) and the reading of its
// replies. Used by the sign-in flow, the oauth_refresh command and the DAV
// adapters before authenticated requests.
//
//   auto grant = co_await velto::auth::refresh_oauth_token(token_url, client_id, client_secret, refresh_token);
//   if (!grant) return fail(grant.error().message);   // "refresh 400 Bad Request: {...}"
//   grant->access_token; grant->refresh_token (always set after a refresh); grant->expires_at
//
// Each request uses an HTTP client of its own (no kept connection), follows
// no redirect (the form carries secrets; a 3xx is a status failure) and is
// bounded by Durations::oauth_token_request from connecting to the last body
// byte; Durations::http_connect bounds the connection set-up. Certificates
// are always checked. Nothing is stored and no lock is taken: callers keep
// the grant. Cancelling the awaiting coroutine abandons the request.
//
// Error texts never carry a token: the reply bodies they quote have the
// values of members and form fields whose names contain "token" written
// "***" (see redact_token_values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace velto::auth {

// The result of a token request.
struct TokenGrant {
  std::string access_token;
  // The reply's refresh token; after a refresh, the one that was sent when
  // the reply has none.
  std::optional<std::string> refresh_token;
  // Seconds since 1970 (UTC) at which the access token expires; none when
  // the reply gave no expires_in.
  std::optional<std::uint64_t> expires_at;

  friend bool operator==(const TokenGrant&, const TokenGrant&) = default;
};

// Reads the body of a successful token reply: one JSON object with
// access_token (text, required), refresh_token (text or null) and
// expires_in (whole seconds or null), each at most once; other members are
// ignored; only white space may follow. `now_unix_s` is the wall clock in
// seconds since 1970; expires_at = now + expires_in (saturating).
// Failure: "parse token JSON: <reason> at line L column C (body: <body>)"
// with the body redacted and cut by cut_for_message.
Result<TokenGrant> read_token_reply(std::string_view body, std::uint64_t now_unix_s);
// The same with the system clock.
Result<TokenGrant> read_token_reply(std::string_view body);

// The system clock in whole seconds since 1970; 0 before 1970.
std::uint64_t now_unix_seconds();

// Exchanges an authorisation code. Form fields in this order: grant_type,
// code, redirect_uri, client_id, code_verifier, then client_secret only when
// given. Errors: "token POST: <client error>" when nothing was answered,
// "token exchange <status> <phrase>: <body>" for a status outside 200..299,
// or read_token_reply's. The grant's refresh token is the reply's own.
asio::awaitable<Result<TokenGrant>> exchange_authorization_code(std::string token_url, std::string client_id,
                                                                std::optional<std::string> client_secret,
                                                                std::string code, std::string redirect_uri,
                                                                std::string code_verifier);

// Refreshes an access token. Form fields in this order: grant_type,
// refresh_token, client_id, then client_secret only when given (an empty
// secret that is given is sent as an empty field). Errors: "refresh POST:
// <client error>", "refresh <status> <phrase>: <body>", or read_token_reply's.
// The grant always has a refresh token: the reply's, or `refresh_token`.
asio::awaitable<Result<TokenGrant>> refresh_oauth_token(std::string token_url, std::string client_id,
                                                        std::optional<std::string> client_secret,
                                                        std::string refresh_token);

// A reply body as error texts quote it: at most 200 bytes, cut back to the
// start of a UTF-8 character that would be split, then "…" (U+2026); a text
// of 200 bytes or fewer comes back unchanged.
std::string cut_for_message(std::string_view text);

}  // namespace velto::auth
