// The front-end's HTTP proxy: proxy_fetch, proxy_fetch_status and
// proxy_fetch_base64 send the page's requests through the shared client and
// hand back the body as text, as text with the status, or as Base64.
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/offline_switch.hpp"
#include "commands/groupware_http.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "http/client.hpp"
#include "http/text.hpp"
#include "mail/imap_runner.hpp"
#include "runtime/durations.hpp"

namespace velto::commands {

// Each handler reads its arguments first and answers a bad one with that argument's error, then
// checks the simulated-offline switch, and only then hands the request to the shared client. Two
// of them build the request with one helper and differ only in the reply; the Base64 one builds
// its own with fewer arguments and its own time limit. The handlers share no state of their own,
// since all they need arrives in the arguments. An error from the client is passed on unchanged.
[[nodiscard]] Result<void> register_proxy(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

namespace {

// The request of proxy_fetch and proxy_fetch_status, headers in the order
// Content-Type, Cookie, User-Agent (the client puts its Accept first).
Result<http::Request> text_fetch_request(const dispatch::Args& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  auto method = args.text("method");
  if (!method) return std::unexpected(method.error());
  // An optional argument has two layers: the outer result carries a read error, the inner optional
  // is empty when there is no value. Hence the double dereference further down.
  auto body = args.opt_text("body");
  if (!body) return std::unexpected(body.error());
  auto content_type = args.opt_text("contentType");
  if (!content_type) return std::unexpected(content_type.error());
  auto cookie = args.opt_text("cookie");
  if (!cookie) return std::unexpected(cookie.error());

  http::Request req;
  req.method = proxy_method(*method);
  req.url = std::move(*url);
  if (*content_type) req.headers.push_back({"Content-Type", std::move(**content_type)});
  if (*cookie) req.headers.push_back({"Cookie", std::move(**cookie)});
  req.headers.push_back({"User-Agent", std::string(kGroupwareUserAgent)});
  // Moved as an optional, so a request without a body stays distinct from one with an empty body.
  req.body = std::move(*body);
  req.connect_limit = runtime::durations().http_connect;
  req.limit = runtime::durations().proxy_request;
  req.redirects = http::RedirectPolicy::up_to(10);
  return req;
}

// The arguments are taken by value because the coroutine body starts only when awaited, by which
// time a referenced object could be gone. The response status is not looked at: a 404 page comes
// back as text just like a 200 page.
asio::awaitable<dispatch::Reply> proxy_fetch(dispatch::Args args) {
  auto req = text_fetch_request(args);
  if (!req) co_return std::unexpected(req.error());
  if (simulated_offline()) co_return fail(mail::simulated_offline_error());
  auto fetched = fetch_with_shared_client(std::move(*req));
  auto response = co_await std::move(fetched);
  if (!response) co_return std::unexpected(response.error());
  co_return dispatch::reply_text(response->text());
}

// A 404 is a normal reply here too, with the page under "body" and 404 under "status"; only a
// failed fetch becomes an error.
asio::awaitable<dispatch::Reply> proxy_fetch_status(dispatch::Args args) {
  auto req = text_fetch_request(args);
  if (!req) co_return std::unexpected(req.error());
  if (simulated_offline()) co_return fail(mail::simulated_offline_error());
  auto fetched = fetch_with_shared_client(std::move(*req));
  auto response = co_await std::move(fetched);
  if (!response) co_return std::unexpected(response.error());
  // A value tree: keys come out in byte order, "body" before "status".
  nlohmann::json reply = {{"body", response->text()}, {"status", response->status}};
  co_return dispatch::to_reply(reply);
}

asio::awaitable<dispatch::Reply> proxy_fetch_base64(dispatch::Args args) {
  auto url = args.text("url");
  if (!url) co_return std::unexpected(url.error());
  auto cookie = args.opt_text("cookie");
  if (!cookie) co_return std::unexpected(cookie.error());
  if (simulated_offline()) co_return fail(mail::simulated_offline_error());

  // No method or body is set, so the request keeps the defaults of its type.
  http::Request req;
  req.url = std::move(*url);
  if (*cookie) req.headers.push_back({"Cookie", std::move(**cookie)});
  req.headers.push_back({"User-Agent", std::string(kGroupwareUserAgent)});
  req.connect_limit = runtime::durations().http_connect;
  req.limit = runtime::durations().proxy_base64_request;
  req.redirects = http::RedirectPolicy::up_to(10);
  auto fetched = fetch_with_shared_client(std::move(req));
  auto response = co_await std::move(fetched);
  if (!response) co_return std::unexpected(response.error());
  // The Base64 alphabet needs no JSON escaping: the reply is the text in quotes.
  std::string reply;
  // Base64 writes 4 characters for every 3 bytes begun, plus the two quotes: 5 bytes give (5 + 2)
  // / 3 * 4 + 2 = 10. An empty body gives just the quotes.
  reply.reserve((response->body.size() + 2) / 3 * 4 + 2);
  reply += '"';
  reply += base64::encode(response->body);
  reply += '"';
  co_return reply;
}

}  // namespace

// Stops at the first registration that fails and returns its error, so the commands after it are
// not registered.
Result<void> register_proxy(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  if (auto ok = dispatcher.register_async("proxy_fetch", &proxy_fetch); !ok) return ok;
  if (auto ok = dispatcher.register_async("proxy_fetch_status", &proxy_fetch_status); !ok) return ok;
  return dispatcher.register_async("proxy_fetch_base64", &proxy_fetch_base64);
}

}  // namespace velto::commands
