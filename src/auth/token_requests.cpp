// Token endpoint requests and the reading of their replies.
#include "auth/token_requests.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "auth/redact.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "records/json_reader.hpp"
#include "runtime/durations.hpp"

namespace velto::auth {
namespace {

// The token endpoint's reply as the table-driven reader sees it.
struct TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};

}  // namespace
}  // namespace velto::auth

namespace velto::records::json_read {

namespace {
constexpr FieldRule kTokenReply[] = {
    field<&auth::TokenReply::access_token>("access_token"),
    field<&auth::TokenReply::refresh_token>("refresh_token", Presence::optional),
    field<&auth::TokenReply::expires_in>("expires_in", Presence::optional),
};
}  // namespace

// Named "R" in failure texts ("expected struct R").
template <>
const RecordSchema& record_schema<auth::TokenReply>() {
  static constexpr RecordSchema schema{"R", kTokenReply};
  return schema;
}

}  // namespace velto::records::json_read

namespace velto::auth {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// "400 Bad Request"; a code without a standard phrase is written alone.
std::string status_text(const http::Response& response) {
  const std::string_view phrase = response.reason();
  if (phrase.empty()) return fmt::format("{:03}", response.status);
  return fmt::format("{:03} {}", response.status, phrase);
}

struct RequestKind {
  std::string_view send_failure;    // "token POST"
  std::string_view status_failure;  // "token exchange"
};

asio::awaitable<Result<TokenGrant>> post_token_form(RequestKind kind, std::string token_url, Form form) {
  http::ClientOptions options;
  options.keep_connections = false;
  auto client = http::Client::create(std::move(options));
  if (!client) co_return fail("{}: {}", kind.send_failure, client.error().message);

  http::Request request;
  request.method = "POST";
  request.url = std::move(token_url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = http::form_urlencode(form);
  request.connect_limit = runtime::durations().http_connect;
  request.limit = runtime::durations().oauth_token_request;
  request.scope = http::LimitScope::whole_response;
  request.body_policy = http::BodyPolicy::always;
  // The form carries the client secret and the code or refresh token: it
  // goes to the address the caller named and nowhere else.
  request.redirects = http::RedirectPolicy::none();

  auto sending = (*client)->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail("{}: {}", kind.send_failure, response.error().text());
  const std::string text = response->text();
  if (response->status < 200 || response->status > 299) {
    co_return fail("{} {}: {}", kind.status_failure, status_text(*response), redact_token_values(text));
  }
  co_return read_token_reply(text);
}

}  // namespace

std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string cut_for_message(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  std::size_t cut = kMax;
  // Byte `cut` is the first one left out; when it continues a character,
  // that character is left out whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

Result<TokenGrant> read_token_reply(std::string_view body, std::uint64_t now_unix_s) {
  auto reply = records::read_json_text<TokenReply>(body);
  if (!reply) {
    return fail("parse token JSON: {} (body: {})", reply.error().message, cut_for_message(redact_token_values(body)));
  }
  TokenGrant grant;
  grant.access_token = std::move(reply->access_token);
  grant.refresh_token = std::move(reply->refresh_token);
  if (reply->expires_in) {
    // A lifetime beyond the end of the clock means "does not expire" in
    // practice; wrapping around would make the token look long expired.
    const std::uint64_t in = *reply->expires_in;
    grant.expires_at = in > std::numeric_limits<std::uint64_t>::max() - now_unix_s
                           ? std::numeric_limits<std::uint64_t>::max()
                           : now_unix_s + in;
  }
  return grant;
}

Result<TokenGrant> read_token_reply(std::string_view body) { return read_token_reply(body, now_unix_seconds()); }

asio::awaitable<Result<TokenGrant>> exchange_authorization_code(std::string token_url, std::string client_id,
                                                                std::optional<std::string> client_secret,
                                                                std::string code, std::string redirect_uri,
                                                                std::string code_verifier) {
  Form form = {{"grant_type", "authorization_code"},
               {"code", std::move(code)},
               {"redirect_uri", std::move(redirect_uri)},
               {"client_id", std::move(client_id)},
               {"code_verifier", std::move(code_verifier)}};
  if (client_secret) form.emplace_back("client_secret", std::move(*client_secret));
  auto posting = post_token_form({"token POST", "token exchange"}, std::move(token_url), std::move(form));
  co_return co_await std::move(posting);
}

asio::awaitable<Result<TokenGrant>> refresh_oauth_token(std::string token_url, std::string client_id,
                                                        std::optional<std::string> client_secret,
                                                        std::string refresh_token) {
  Form form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", std::move(client_id)}};
  if (client_secret) form.emplace_back("client_secret", std::move(*client_secret));
  auto posting = post_token_form({"refresh POST", "refresh"}, std::move(token_url), std::move(form));
  auto grant = co_await std::move(posting);
  if (grant && !grant->refresh_token) grant->refresh_token = std::move(refresh_token);
  co_return grant;
}

}  // namespace velto::auth
