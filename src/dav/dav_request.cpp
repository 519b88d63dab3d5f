// The DAV request layer: token freshness, authentication and sending.
#include "dav/dav_request.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "auth/token_requests.hpp"
#include "base/base64.hpp"
#include "dav/dav_shared.hpp"
#include "dav/dav_urls.hpp"
#include "dav/debug_log.hpp"
#include "http/text.hpp"
#include "http/url.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"

namespace velto::dav {
namespace {

// Counts followed redirects, not sends: hops is 0 for the first send, so up to eleven requests go
// out, and the eleventh redirect response ends in "error following redirect".
constexpr std::uint32_t kMaxRedirects = 10;

// Other 3xx answers, such as 304, are not followed; they go back to the caller as ordinary
// responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The flag is false because no response body was being read; dav_xml_request uses it to choose
// between its two error wordings. The address is redacted here so callers can quote the text as it
// is.
SendFailure refused(std::string_view url, std::string_view why) {
  return SendFailure{false, fmt::format("{} for url ({})", why, redacted_url(url))};
}

// The blocking job that stores refreshed tokens (built outside the coroutine:
// no init-captures in coroutine bodies).
auto save_job(TokenSaver save, std::string id, auth::TokenGrant grant) {
  // The closure owns its saver, id and grant, so the job on the blocking pool does not depend on
  // the lifetime of the coroutine's locals.
  return [save = std::move(save), id = std::move(id), grant = std::move(grant)]() -> Result<void> {
    return save(id, grant.access_token, grant.refresh_token, grant.expires_at);
  };
}

}  // namespace

bool origin_allowed(const DavAccount& account, const http::Url& target, Audience audience) {
  if (audience == Audience::google) {
    // An API base that does not parse matches nothing, so the request is refused rather than sent
    // with the token.
    auto api = http::parse_url(account.google_api_base);
    return api && http::same_origin(*api, target);
  }
  // The configured addresses are tried first, and one that is unset or does not parse is skipped.
  // Only then are the homes found by discovery consulted, under their own lock.
  for (const std::optional<std::string>* own : {&account.caldav_url, &account.carddav_url}) {
    if (!*own) continue;
    if (auto url = http::parse_url(**own); url && http::same_origin(*url, target)) return true;
  }
  return account.shared->trusts_home_origin(target);
}

// --- shared state ---

void DavShared::trust_home(std::string_view url) {
  auto parsed = http::parse_url(url);
  // Addresses that are not HTTP are dropped silently; the caller gets no sign that the origin was
  // not added.
  if (!parsed || !parsed->is_http()) return;
  std::lock_guard guard(origins_lock);
  // One entry per origin is enough, so trusting several homes on the same server does not grow the
  // list.
  for (const http::Url& known : home_origins)
    if (http::same_origin(known, *parsed)) return;
  home_origins.push_back(std::move(*parsed));
}

bool DavShared::trusts_home_origin(const http::Url& target) const {
  std::lock_guard guard(origins_lock);
  for (const http::Url& known : home_origins)
    if (http::same_origin(known, target)) return true;
  return false;
}

Result<DavAccount> make_dav_account(DavAccountSettings settings) {
  auto client = http::Client::create();
  if (!client) return std::unexpected(std::move(client.error()));
  DavAccount account;
  account.account_id = std::move(settings.account_id);
  account.base_url = std::move(settings.base_url);
  account.username = std::move(settings.username);
  account.password = std::move(settings.password);
  account.caldav_url = std::move(settings.caldav_url);
  account.carddav_url = std::move(settings.carddav_url);
  // Copies of the account copy this pointer, which is how a token refreshed through one of them
  // reaches the others.
  account.shared = std::make_shared<DavShared>(std::move(settings.tokens), std::move(settings.save_tokens));
  account.http = std::move(*client);
  account.is_google = settings.is_google;
  account.google_api_base = std::move(settings.google_api_base);
  return account;
}

asio::awaitable<DavTokenState> current_tokens(const DavAccount& account) {
  auto tokens = co_await account.shared->tokens.read();
  // When the lock cannot be had, the caller gets an empty state, which looks the same as an
  // account without tokens.
  if (!tokens) co_return DavTokenState{};
  co_return *tokens;
}

// --- token freshness ---

bool needs_token_refresh(const DavTokenState& tokens, std::uint64_t now_s, std::uint64_t margin_s) {
  // Without any one of these a refresh is impossible or its time unknown, so the held token is
  // used as it stands. The client secret is not required.
  if (!tokens.refresh_token || !tokens.token_url || !tokens.client_id || !tokens.expires_at) return false;
  // With expiry 1000, now 950 and a margin of 60, 1000 <= 1010 holds and the token is refreshed
  // early. A negative expiry turns into a huge unsigned number and counts as not due.
  return static_cast<std::uint64_t>(*tokens.expires_at) <= now_s + margin_s;
}

asio::awaitable<Result<void>> ensure_access_token(const DavAccount& account) {
  DavShared& shared = *account.shared;
  const auto margin = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(runtime::durations().oauth_refresh_margin).count());
  DavTokenState copy;
  {
    // The state is copied in a scope of its own so that read access ends before the wait for the
    // turn and the network call; the write further down needs the same lock.
    auto tokens = co_await shared.tokens.read();
    if (!tokens) co_return fail(runtime::kOperationCancelled);
    copy = *tokens;
  }
  if (!needs_token_refresh(copy, auth::now_unix_seconds(), margin)) co_return Result<void>{};

  // Must be read before waiting for the turn. If it is 4 here and a running refresh ends during
  // the wait, the generation becomes 5 and the check below takes over that outcome.
  const std::uint64_t seen = shared.refresh_generation();
  auto turn = co_await shared.refresh_turn.acquire();
  if (!turn) co_return fail(runtime::kOperationCancelled);
  // A refresh that ended while this caller waited is this caller's outcome too.
  if (auto ended = shared.refresh_outcome_since(seen)) {
    if (*ended) co_return fail("{}", **ended);
    co_return Result<void>{};
  }
  {
    // Read again because a refresh may have ended between the first copy and the reading of the
    // generation. That one is not reported as an outcome, but its new expiry shows here and
    // prevents a second refresh.
    auto tokens = co_await shared.tokens.read();
    if (!tokens) co_return fail(runtime::kOperationCancelled);
    copy = *tokens;
  }
  if (!needs_token_refresh(copy, auth::now_unix_seconds(), margin)) co_return Result<void>{};

  // The dereferences rely on needs_token_refresh having just returned true for this copy.
  auto refreshing = auth::refresh_oauth_token(*copy.token_url, *copy.client_id, copy.client_secret,
                                              *copy.refresh_token);
  auto grant = co_await std::move(refreshing);
  if (!grant) {
    std::string text = fmt::format("token refresh: {}", grant.error().message);
    // Publishing the failure lets callers already waiting for the turn return the same error
    // instead of each repeating the request. A later call starts with a new `seen` and tries
    // again.
    shared.end_refresh(text);
    co_return fail("{}", text);
  }
  {
    auto tokens = co_await shared.tokens.write();
    if (!tokens) co_return fail(runtime::kOperationCancelled);
    tokens->access_token = grant->access_token;
    // A grant may come without a new refresh token; the old one then stays in use.
    if (grant->refresh_token) tokens->refresh_token = grant->refresh_token;
    // A grant without an expiry clears the old one, after which needs_token_refresh answers false
    // for this state.
    tokens->expires_at = grant->expires_at ? std::optional<std::int64_t>(static_cast<std::int64_t>(*grant->expires_at))
                                           : std::nullopt;
  }
  // Comes after the tokens are written, so a waiter told of success finds the new access token
  // when it builds its header.
  shared.end_refresh(std::nullopt);
  debug_log(fmt::format("[ensure_access_token] refreshed account={} token_len={}\n", account.account_id,
                        grant->access_token.size()));

  // The saver may be empty, and calling an empty std::function throws.
  if (shared.save_tokens) {
    auto saving = runtime::run_blocking(save_job(shared.save_tokens, account.account_id, *grant));
    auto stored = co_await std::move(saving);
    (void)stored;  // a failed save leaves the refreshed token in memory only
  }
  co_return Result<void>{};
}

// --- authentication and sending ---

asio::awaitable<std::optional<std::string>> authorization_value(const DavAccount& account, Audience audience) {
  std::optional<std::string> token;
  {
    auto tokens = co_await account.shared->tokens.read();
    if (tokens) token = tokens->access_token;
  }
  if (token) co_return "Bearer " + *token;
  // The API never gets the account's password; without a token the request goes out with no
  // Authorization header.
  if (audience == Audience::google) co_return std::nullopt;
  co_return "Basic " + base64::encode(account.username + ":" + account.password);
}

asio::awaitable<std::expected<http::Response, SendFailure>> send_authorized(const DavAccount& account,
                                                                          http::Request request, Audience audience) {
  auto target = http::parse_url(request.url);
  if (!target || !target->is_http()) {
    // The client words the refusal of an address it cannot fetch.
    request.headers.clear();
    request.redirects = http::RedirectPolicy::none();
    request.limit = runtime::durations().dav_request;
    request.connect_limit = runtime::durations().http_connect;
    auto sent = account.http->send(std::move(request));
    auto result = co_await std::move(sent);
    if (!result) co_return std::unexpected(SendFailure{false, result.error().text()});
    // Reached only if the client did answer; the response is discarded, so such an address never
    // yields a success.
    co_return std::unexpected(SendFailure{false, "builder error"});
  }
  // Checked before the Authorization value is even built.
  if (!origin_allowed(account, *target, audience))
    co_return std::unexpected(refused(request.url, "credentials are not sent to another origin"));

  // Fetched once; the header stays in `request` and is repeated on each redirect, which is why
  // every target must pass origin_allowed first.
  auto authorization = co_await authorization_value(account, audience);
  if (authorization) request.headers.push_back({"Authorization", *authorization});
  request.redirects = http::RedirectPolicy::none();
  request.limit = runtime::durations().dav_request;
  request.connect_limit = runtime::durations().http_connect;

  for (std::uint32_t hops = 0;; ++hops) {
    // The client takes the request by move, so a copy is sent and the original kept for a possible
    // next hop.
    http::Request attempt = request;
    auto sending = account.http->send(std::move(attempt));
    auto response = co_await std::move(sending);
    if (!response) {
      const bool body = response.error().kind == http::ErrorKind::body;
      co_return std::unexpected(SendFailure{body, response.error().text()});
    }
    const std::string* location = response->header("Location");
    // A redirect status without a Location header is returned as a normal response, and callers
    // that check for 2xx report it with its status.
    if (!is_redirect(response->status) || location == nullptr) co_return std::move(*response);
    if (hops >= kMaxRedirects) co_return std::unexpected(refused(request.url, "error following redirect"));
    auto from = http::parse_url(request.url);
    // Location may be relative, so it is resolved against the address of the current hop, not the
    // first one.
    auto next = from ? http::resolve_url(*from, *location) : std::unexpected(from.error());
    if (!next || !next->is_http()) co_return std::unexpected(refused(request.url, "error following redirect"));
    if (!origin_allowed(account, *next, audience))
      co_return std::unexpected(refused(next->text, "credentials are not sent to another origin"));
    // Only the address changes: method, headers and body are kept for all redirect statuses, 303
    // included, so a PROPFIND stays a PROPFIND.
    request.url = next->text;
  }
}

// Uses the token as held: unlike dav_xml_request and google_get_json, this does not call
// ensure_access_token, so a caller that needs a fresh token has to do so first.
asio::awaitable<std::expected<http::Response, SendFailure>> send_request(const DavAccount& account, std::string method,
                                                                         std::string url,
                                                                         std::vector<http::Header> headers,
                                                                         std::optional<std::string> body,
                                                                         Audience audience) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto sending = send_authorized(account, std::move(request), audience);
  co_return co_await std::move(sending);
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

std::string refused_text(std::string_view prefix, std::string_view url, const http::Response& response) {
  return fmt::format("{} {} → {}: {}", prefix, redacted_url(url), status_text(response.status),
                     cut_for_message(response.text()));
}

namespace {

asio::awaitable<Result<std::string>> dav_xml_request(const DavAccount& account, std::string method, std::string url,
                                                     std::string body, std::string depth) {
  // Runs before the request is built, so a failed refresh is returned unchanged and nothing is
  // sent.
  auto fresh = co_await ensure_access_token(account);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  http::Request request;
  // Method and address are copied, not moved, because the error texts below still need them.
  request.method = method;
  request.url = url;
  request.headers = {{"Content-Type", "application/xml; charset=utf-8"}, {"Depth", std::move(depth)}};
  request.body = std::move(body);
  auto sending = send_authorized(account, std::move(request), Audience::dav);
  auto response = co_await std::move(sending);
  if (!response) {
    if (response.error().body) co_return fail("{} {} body: {}", method, redacted_url(url), response.error().text);
    co_return fail("{} {}: {}", method, redacted_url(url), response.error().text);
  }
  if (response->status < 200 || response->status > 299) co_return fail("{}", refused_text(method, url, *response));
  co_return response->take_text();
}

}  // namespace

asio::awaitable<Result<std::string>> dav_propfind(const DavAccount& account, std::string url, std::string body,
                                                  std::string depth) {
  auto op = dav_xml_request(account, "PROPFIND", std::move(url), std::move(body), std::move(depth));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> dav_report(const DavAccount& account, std::string url, std::string body,
                                                std::string depth) {
  auto op = dav_xml_request(account, "REPORT", std::move(url), std::move(body), std::move(depth));
  co_return co_await std::move(op);
}

asio::awaitable<Result<nlohmann::json>> google_get_json(const DavAccount& account, std::string url) {
  auto fresh = co_await ensure_access_token(account);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  http::Request request;
  request.method = "GET";
  request.url = url;
  auto sending = send_authorized(account, std::move(request), Audience::google);
  auto response = co_await std::move(sending);
  if (!response) co_return fail("google GET {}: {}", redacted_url(url), response.error().text);
  if (response->status < 200 || response->status > 299)
    co_return fail("{}", refused_text("google GET", url, *response));
  const std::string text = response->text();
  // The parse error is carried out of the handler as text. An exception's message from this
  // library is not empty, so an empty string means the parse succeeded.
  std::string parse_error;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    parse_error = e.what();
  }
  if (!parse_error.empty()) co_return fail("google JSON parse ({}): {}", redacted_url(url), parse_error);
  co_return value;
}

std::string google_api_url(const DavAccount& account, std::string_view path_and_query) {
  std::string_view base = account.google_api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path_and_query);
}

}  // namespace velto::dav
