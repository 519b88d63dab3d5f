// The flow task: waits on the loopback listener for the browser's redirect
// that carries this flow's state, answers the browser, and exchanges the code.
//
// Connections are served independently, each with its own read limit
// (Durations::oauth_callback_read), so a silent or unrelated one (a
// browser's speculative connection, a favicon request, another program on
// this machine) cannot hold back or decide the flow: only a request whose
// state parameter equals the flow's does. The others are closed, a request
// among them with 404. The whole wait is bounded by Durations::oauth_signin.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "auth/callback.hpp"
#include "auth/flow.hpp"
#include "base/error.hpp"

namespace velto::auth {

// Everything one flow task owns besides its listener.
struct FlowTask {
  OAuthProviderConfig provider;
  std::string state;
  std::string verifier;
  std::string redirect_uri;
  std::shared_ptr<FlowResultSlot> slot;
};

// Waits for the callback request carrying `state` and answers it: the page
// "Sign-in complete" when it has a code and no error, "Sign-in failed"
// otherwise. The listener is closed and every other connection dropped
// before this returns. Errors: "OAuth flow timed out (5 minutes)" when no
// such request came within Durations::oauth_signin, "accept: …" when the
// listener fails. Run on the listener's strand.
asio::awaitable<Result<CallbackParams>> wait_for_callback(asio::ip::tcp::acceptor listener, std::string state);

// The whole task: the callback, its checks ("OAuth provider returned error:
// …", "missing 'code' in callback"), the code exchange, and the one result
// put into the task's slot. Run on the listener's strand.
asio::awaitable<void> run_oauth_flow(asio::ip::tcp::acceptor listener, FlowTask task);

}  // namespace velto::auth
