// The browser sign-in (RFC 6749 authorisation-code grant with RFC 7636 PKCE
// and a loopback redirect, RFC 8252): preparing a flow, the table of pending
// flows, and polling a flow for its result.
//
// start_oauth_flow opens a listener on a free port of 127.0.0.1, makes the
// state token and the verifier, builds the address the page opens in the
// browser, and starts the flow task (listener.hpp) on the process runtime.
// The page then polls poll_oauth_flow with the state token until the flow
// has its tokens or its error. Nothing is written to disk here.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/token_requests.hpp"
#include "base/error.hpp"

namespace velto::auth {

// The settings of one sign-in.
struct OAuthProviderConfig {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::vector<std::string> scopes;
  std::optional<std::string> client_secret;

  friend bool operator==(const OAuthProviderConfig&, const OAuthProviderConfig&) = default;
};

// Reads the payload of oauth_start. "preset" "google" or "microsoft" takes
// that provider's endpoints and scopes (a "scopes" array with at least one
// text replaces the scopes); any other text is "unknown provider preset
// '…'"; absent or not a text means a custom provider, which needs
// "auth_url", "token_url" (checked in that order). Then "client_id" must be
// a text; "client_secret" counts only as a non-empty text. A payload that is
// not an object has no members. Texts are taken unchanged.
Result<OAuthProviderConfig> provider_from_payload(const nlohmann::json& payload);

// `prefix` followed by random characters of A–Z a–z 0–9 "-" "_" (each drawn
// uniformly and independently from the system's secure random source) up to
// `total_length` characters. Fails only when the random source does.
Result<std::string> random_flow_token(std::string_view prefix, std::size_t total_length);

// The S256 code challenge (RFC 7636 section 4.2): base64url without padding
// of SHA-256 of the verifier.
std::string code_challenge_s256(std::string_view verifier);

// Percent-encoding for the authorisation address: ASCII letters, digits and
// "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The address the browser opens: the endpoint, "?" (or "&" when the endpoint
// already has a query), then response_type, client_id, redirect_uri, scope
// (the scopes joined by spaces), state, code_challenge,
// code_challenge_method=S256, access_type=offline and prompt=consent.
std::string authorization_address(const OAuthProviderConfig& provider, std::string_view redirect_uri,
                                  std::string_view state, std::string_view challenge);

// What oauth_start answers.
struct StartedFlow {
  std::string auth_url;
  std::string state;
};

// Prepares and starts a flow (see the file comment). Errors: the payload's
// (no socket is opened then), "loopback bind: …", or the system's text when
// the port cannot be read back.
Result<StartedFlow> start_oauth_flow(const nlohmann::json& payload);

// A flow's outcome as poll_oauth_flow hands it out.
struct FlowPending {};
using FlowPoll = std::variant<FlowPending, TokenGrant>;

// The current state of the flow with this state token: pending (the entry
// stays), or its tokens (the entry is removed). A failed flow gives its
// error and is removed; a token that is not in the table gives
// "unknown state token '…'". When two polls overlap, one gets the result and
// the other "pending".
Result<FlowPoll> poll_oauth_flow(std::string_view state);

// ---- shared between the flow task and the table ----

// Where a flow task leaves its one result, and where the poll that takes it
// finds it. Written once by the task, emptied by that poll.
class FlowResultSlot {
 public:
  using Outcome = std::variant<TokenGrant, Error>;
  void put(Outcome outcome);
  std::optional<Outcome> take();

 private:
  std::mutex lock_;  // held only to put in or take out
  std::optional<Outcome> outcome_;
};

}  // namespace velto::auth
