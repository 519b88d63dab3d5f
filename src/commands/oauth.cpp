// The sign-in commands: oauth_start and oauth_complete drive the browser
// flow, oauth_refresh renews an access token for the page. None of them
// stores anything or looks at the simulated-offline switch.
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "auth/flow.hpp"
#include "auth/token_requests.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "records/json_value.hpp"

namespace velto::commands {

[[nodiscard]] Result<void> register_oauth(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

namespace {

using nlohmann::json;

// A missing expiry is written as an explicit null, so the expires_at key is present in the reply
// either way and the page need not test for it.
json expires_at_value(const std::optional<std::uint64_t>& expires_at) {
  return expires_at ? json(*expires_at) : json(nullptr);
}

asio::awaitable<dispatch::Reply> oauth_start(dispatch::Args args) {
  auto payload = args.json("payload");
  if (!payload) co_return std::unexpected(payload.error());
  // Starting the flow is a plain call and not an await, so this task does not suspend here. The
  // page receives the address to open and the flow's state, and learns the outcome later through
  // oauth_complete.
  auto started = auth::start_oauth_flow(**payload);
  if (!started) co_return std::unexpected(started.error());
  json reply = json::object();
  reply["auth_url"] = records::json_text_value(started->auth_url);
  reply["state"] = records::json_text_value(started->state);
  co_return dispatch::to_reply(reply);
}

asio::awaitable<dispatch::Reply> oauth_complete(dispatch::Args args) {
  auto state = args.text("stateToken");
  if (!state) co_return std::unexpected(state.error());
  // This asks once for the flow's present standing and does not wait for the user to finish. While
  // the sign-in is under way the reply is a status of pending, which is a success and not an
  // error, and the page has to ask again.
  auto polled = auth::poll_oauth_flow(*state);
  if (!polled) co_return std::unexpected(polled.error());
  json reply = json::object();
  if (std::holds_alternative<auth::FlowPending>(*polled)) {
    reply["status"] = "pending";
    co_return dispatch::to_reply(reply);
  }
  // With the pending case gone, the grant is taken to be the one kind left. If a third outcome
  // were added to the variant, std::get would throw std::bad_variant_access here, so it would need
  // a branch of its own above.
  const auth::TokenGrant& grant = std::get<auth::TokenGrant>(*polled);
  reply["access_token"] = records::json_text_value(grant.access_token);
  reply["expires_at"] = expires_at_value(grant.expires_at);
  reply["refresh_token"] = records::json_optional_text_value(grant.refresh_token);
  reply["status"] = "complete";
  co_return dispatch::to_reply(reply);
}

// The refresh form's values, read in the order their errors are reported.
struct RefreshRequest {
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string refresh_token;
};

// A value that is not a string counts as missing, and so does any key when the payload is not an
// object. With a token_url of 5 and no client_id the error is "missing token_url", because the
// checks run in that order and stop at the first failure.
Result<RefreshRequest> refresh_request(const json& payload) {
  // Returns a pointer into the payload, or null, so that looking a key up copies nothing. The
  // pointers are valid only while the payload is unchanged; the values are copied into the result
  // before this function returns.
  auto text = [&](const char* key) -> const std::string* {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  RefreshRequest out;
  const std::string* token_url = text("token_url");
  if (token_url == nullptr) return fail("missing token_url");
  const std::string* client_id = text("client_id");
  if (client_id == nullptr) return fail("missing client_id");
  // An empty secret counts as none, so no empty client_secret field is sent.
  if (const std::string* secret = text("client_secret"); secret != nullptr && !secret->empty()) out.client_secret = *secret;
  const std::string* refresh_token = text("refresh_token");
  if (refresh_token == nullptr) return fail("missing refresh_token");
  out.token_url = *token_url;
  out.client_id = *client_id;
  out.refresh_token = *refresh_token;
  return out;
}

asio::awaitable<dispatch::Reply> oauth_refresh(dispatch::Args args) {
  auto payload = args.json("payload");
  if (!payload) co_return std::unexpected(payload.error());
  auto request = refresh_request(**payload);
  if (!request) co_return std::unexpected(request.error());
  // The four values are moved out, so request must not be read after this call. They were copied
  // from the payload earlier, so the refresh does not depend on it while it is suspended.
  auto refreshing = auth::refresh_oauth_token(std::move(request->token_url), std::move(request->client_id),
                                              std::move(request->client_secret), std::move(request->refresh_token));
  auto grant = co_await std::move(refreshing);
  if (!grant) co_return std::unexpected(grant.error());
  json reply = json::object();
  reply["access_token"] = records::json_text_value(grant->access_token);
  reply["expires_at"] = expires_at_value(grant->expires_at);
  // When the server sends no new refresh token, the page gets an empty string here. That means no
  // replacement was issued, so the page should not store it over the token it already has.
  reply["refresh_token"] = records::json_text_value(grant->refresh_token.value_or(""));
  co_return dispatch::to_reply(reply);
}

}  // namespace

// The state is not needed by these handlers, so they are registered as plain functions without
// captures.
Result<void> register_oauth(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  if (auto ok = dispatcher.register_async("oauth_start", &oauth_start); !ok) return ok;
  if (auto ok = dispatcher.register_async("oauth_complete", &oauth_complete); !ok) return ok;
  return dispatcher.register_async("oauth_refresh", &oauth_refresh);
}

}  // namespace velto::commands
