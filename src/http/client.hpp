// The HTTP client of the program: one small wrapper on libcurl that every
// HTTP caller uses (the front-end proxy, the web-session login, the raw
// message fetch; later OAuth token requests, DAV and downloads).
//
// A request is awaited from a coroutine:
//
//   auto client = velto::http::Client::create(options);   // Result<shared_ptr<Client>>
//   velto::http::Request req;
//   req.method = "POST";
//   req.url = "https://example.org/login";
//   req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
//   req.body = velto::http::form_urlencode({{"user", "me"}});
//   req.limit = 30s;
//   auto response = co_await (*client)->send(std::move(req));
//   if (!response) return fail(response.error().text());   // "error sending request for url (…)"
//   response->status; response->reason(); response->header("Location"); response->text();
//
// Threads: libcurl's multi interface is driven by Asio on a strand of the
// client's own: curl tells which sockets to watch and when its timer is due,
// Asio waits for those events, and every curl call happens on that strand.
// No runtime worker ever blocks in curl; name resolution runs on curl's own
// resolver threads. Any coroutine on any executor may await send(); the
// result is delivered on the awaiting coroutine's executor.
//
// Cancellation: cancelling the awaiting coroutine (with_deadline, a
// cancellation slot) ends the request at once with ErrorKind::cancelled;
// the transfer is torn down on the client's strand right after.
//
// Trust: certificate chain and host name are always verified, against the
// same trust store the TLS transport of the mail protocols uses (OpenSSL's
// default paths, so SSL_CERT_FILE / SSL_CERT_DIR apply). There is no switch
// to turn verification off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace velto::http {

using namespace std::chrono_literals;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// What went wrong, in the kinds the callers' error texts distinguish.
enum class ErrorKind {
  builder,   // "builder error": the request could not be formed (address, scheme, header value); nothing was sent
  request,   // "error sending request": name resolution, connection, TLS, time-out before the response head
  redirect,  // "error following redirect": too many redirects, or one to an address that may not be fetched
  body,      // "request or response body error": failure or time-out while the body was read, body over its cap
  decode,    // "error decoding response body": the content coding (gzip, deflate, br) did not decode
  cancelled  // "request cancelled": the awaiting coroutine was cancelled
};

std::string_view kind_text(ErrorKind kind);

struct HttpError {
  ErrorKind kind = ErrorKind::request;
  // The address concerned, already redacted (see redact_url); empty when the
  // address could not be parsed.
  std::string url;
  // The cause as the transport reported it, for diagnostics only: it is not
  // part of text(), and it never holds an address.
  std::string detail;
  bool timed_out = false;

  // The kind text, then " for url (" address ")" when the address is known.
  std::string text() const;
  Error error() const { return Error(text()); }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// How many redirects a request follows: 301, 302, 303, 307 and 308 responses
// with a Location header are followed up to `max` times in a row; the next
// one fails with ErrorKind::redirect. With 0 every response comes back as is.
struct RedirectPolicy {
  std::uint32_t max = 10;
  static RedirectPolicy none() { return {0}; }
  static RedirectPolicy up_to(std::uint32_t n) { return {n}; }
};

// Where the request's time limit ends.
enum class LimitScope {
  whole_response,  // at the last body byte
  head,            // at the final response's head; the body is not read
};

// Which responses' bodies are read.
enum class BodyPolicy {
  always,
  success_only,  // only for a final status 200..299; other responses end at their head with an empty body
};

// The largest response body a request reads unless it says otherwise,
// counted after content decoding.
inline constexpr std::size_t kDefaultBodyCap = 256u * 1024u * 1024u;

struct Request {
  // Sent as given (callers upper-case it). GET and HEAD without a body use
  // the plain forms; any method may carry a body.
  std::string method = "GET";
  std::string url;
  // Sent in this order after the client's default headers (a name given
  // here replaces a default of the same name). Names must be tokens; values
  // holding a control character other than tab, or DEL, fail the request
  // with ErrorKind::builder before anything is sent. "Cookie" and
  // "Authorization" are not sent on after a redirect to another origin.
  std::vector<Header> headers;
  // Sent as is, with its length; no Content-Type is implied by it.
  std::optional<std::string> body;
  // TCP, TLS and name resolution of each connection.
  std::chrono::milliseconds connect_limit{10s};
  // From the start of the request (connecting, redirects included) to the
  // end chosen by `scope`.
  std::chrono::milliseconds limit{60s};
  LimitScope scope = LimitScope::whole_response;
  BodyPolicy body_policy = BodyPolicy::always;
  RedirectPolicy redirects;
  std::size_t body_cap = kDefaultBodyCap;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in the order received
  std::string body;             // after content decoding
  std::string url;              // the final address, after redirects (not redacted)

  // The standard reason phrase of `status` (empty for codes without one).
  std::string_view reason() const;
  // The first header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  // The body as UTF-8 text by the charset of Content-Type (WHATWG labels;
  // none or unknown: UTF-8; malformed sequences: U+FFFD).
  std::string text() const;
  // text(), taking the body (left empty): valid UTF-8 read as UTF-8 comes
  // back without a copy.
  std::string take_text();
};

struct ClientOptions {
  // Keep connections open for reuse; when false every request gets a
  // connection of its own, closed when the request ends.
  bool keep_connections = true;
  // A kept connection unused this long is closed.
  std::chrono::milliseconds idle_close{90s};
  // At most this many connections are kept in all (so also per host).
  std::size_t max_kept = 8;
  // First TCP keep-alive probe after this long without traffic; none when empty.
  std::optional<std::chrono::milliseconds> tcp_keepalive;
  // Sent with every request before the request's own headers.
  std::vector<Header> default_headers = {{"Accept", "*/*"}};
  // Ask for gzip, deflate and br content codings and decode them.
  bool decode_content = true;
  // Where the client's strand runs; the process-wide runtime when empty.
  asio::any_io_executor executor;
};

// Initialises libcurl, and with it OpenSSL, once per process. Client::create
// calls it; start-up may call it first on the main thread so that OpenSSL's
// exit-time clean-up is registered there rather than on a worker.
void global_init();

class Client {
 public:
  // Fails only when libcurl cannot set up its handles.
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});

  // The client and its kept connections go away once no request is running
  // (requests hold the client's inner state until they end).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::awaitable<HttpResult<Response>> send(Request request);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::http
