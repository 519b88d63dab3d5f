// The groupware server's web session: jov_http_login_sid posts the login form
// once and takes the session id from the redirect that answers a good login;
// jov_fetch_and_parse_rfc822 fetches one raw message of the session and
// replies with its digest.
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "base/offline_switch.hpp"
#include "commands/groupware_http.hpp"
#include "commands/raw_message.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "mail/imap_runner.hpp"
#include "runtime/durations.hpp"

namespace velto::commands {

[[nodiscard]] Result<void> register_groupware_session(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

namespace {

// A client for this one call: no kept connections, no redirects followed,
// no User-Agent; Accept "*/*" as every client sends it.
http::ClientOptions login_client_options() {
  http::ClientOptions o;
  o.keep_connections = false;
  return o;
}

asio::awaitable<dispatch::Reply> jov_http_login_sid(dispatch::Args args) {
  auto base = args.text("baseUrl");
  if (!base) co_return std::unexpected(base.error());
  auto username = args.text("username");
  if (!username) co_return std::unexpected(username.error());
  auto password = args.text("password");
  if (!password) co_return std::unexpected(password.error());
  if (simulated_offline()) co_return fail(mail::simulated_offline_error());

  auto client = http::Client::create(login_client_options());
  if (!client) co_return fail("client build: {}", client.error().message);

  http::Request req;
  req.method = "POST";
  req.url = login_address(*base);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = http::form_urlencode({{"userName", *username}, {"Password", *password}, {"SessionSkin", "Basic"}});
  req.connect_limit = runtime::durations().http_connect;
  req.limit = runtime::durations().groupware_login;
  req.scope = http::LimitScope::head;  // the body is never read
  req.redirects = http::RedirectPolicy::none();

  std::shared_ptr<http::Client> c = std::move(*client);
  auto sent = c->send(std::move(req));
  auto response = co_await std::move(sent);
  if (!response) co_return fail("POST failed: {}", response.error().text());
  if (response->status != 301 && response->status != 302)
    co_return fail("expected 301/302 redirect, got HTTP {}", response->status);
  const std::string* location = response->header("Location");
  if (location == nullptr || !is_plain_location(*location)) co_return fail("no Location header in redirect");
  auto sid = session_id_from_location(*location);
  if (!sid) co_return std::unexpected(sid.error());
  co_return dispatch::reply_text(*sid);
}

// Goes to the network whatever the simulated-offline switch says.
asio::awaitable<dispatch::Reply> jov_fetch_and_parse_rfc822(dispatch::Args args) {
  auto url = args.text("url");
  if (!url) co_return std::unexpected(url.error());
  auto cookie = args.opt_text("cookie");
  if (!cookie) co_return std::unexpected(cookie.error());

  http::Request req;
  req.url = std::move(*url);
  req.headers.push_back({"User-Agent", std::string(kGroupwareUserAgent)});
  if (*cookie) req.headers.push_back({"Cookie", std::move(**cookie)});
  req.connect_limit = runtime::durations().http_connect;
  req.limit = runtime::durations().raw_message_request;
  req.redirects = http::RedirectPolicy::up_to(10);
  req.body_policy = http::BodyPolicy::success_only;  // a refused fetch's body is never read
  auto fetched = fetch_with_shared_client(std::move(req));
  auto response = co_await std::move(fetched);
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) co_return fail("HTTP {}", response->status);
  auto detail = parse_rfc822_message(response->body);
  if (!detail) co_return fail("parse failed");
  co_return raw_message_json(*detail);
}

}  // namespace

Result<void> register_groupware_session(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  if (auto ok = dispatcher.register_async("jov_http_login_sid", &jov_http_login_sid); !ok) return ok;
  return dispatcher.register_async("jov_fetch_and_parse_rfc822", &jov_fetch_and_parse_rfc822);
}

}  // namespace velto::commands
