// The HTTP client against the scripted peer over real loopback connections:
// requests as they arrive, redirects, connection reuse, time limits, trust,
// body caps and the error texts.
#include "http/client.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/http/runtime_call.hpp"
#include "runtime/deadline.hpp"
#include "support/http_peer.hpp"

namespace velto::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Response headers for a route: a list of [name, value] pairs (a braced list
// of pairs would become a JSON object and lose repeated names).
json hdrs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (const auto& [n, v] : pairs) out.push_back(json::array({n, v}));
  return out;
}

std::string describe(const HttpError& e) { return e.text() + " [" + e.detail + "]"; }

// The client and the request are taken by value, so the coroutine frame owns them until the
// request ends, even if the caller's copies are gone.
asio::awaitable<HttpResult<Response>> send_on(std::shared_ptr<Client> client, Request request) {
  auto op = client->send(std::move(request));
  co_return co_await std::move(op);
}

// Each test scripts answers with route(), sends requests through a client and, where it matters,
// reads from received() what reached the peer. The result shows what the client reports; the log
// shows what it really sent, on which connection and to which listener. Paths given to route() and
// http_url() are short, while absolute paths in Location headers and the paths in the log have
// peer_->prefix() in front.
class HttpClientTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal and keeps the test body from running, so the tests can use
  // peer_ and client_ without checking them.
  void SetUp() override {
    auto facts = test::http_peer_facts();
    ASSERT_TRUE(facts) << facts.error().message;
    peer_.emplace(*facts, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto c = Client::create();
    ASSERT_TRUE(c) << c.error().message;
    client_ = *c;
  }

  // Two layers of failure meet here. The outer one is the test's own wait running out, turned into
  // a cancelled error so that callers handle one kind of result; the inner one is the client's
  // answer, passed on as it is. Without via the shared client_ is used.
  HttpResult<Response> send(Request r, std::shared_ptr<Client> via = nullptr) {
    auto out = test::run_on_runtime(send_on(via ? via : client_, std::move(r)));
    if (!out) return std::unexpected(HttpError{ErrorKind::cancelled, "", "test waited too long"});
    return std::move(*out);
  }

  Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    // Long enough not to matter when things work, and it ends a request that would otherwise hang.
    // Tests about time set their own limit.
    r.limit = 20s;
    return r;
  }

  std::vector<test::ReceivedRequest> received() {
    auto r = peer_->received();
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
    // functions. On failure the list is empty.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<test::ReceivedRequest>{};
  }

  void route(std::string_view path, json responses) {
    auto ok = peer_->route(path, responses);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  std::optional<test::HttpPeer> peer_;
  std::shared_ptr<Client> client_;
};

TEST_F(HttpClientTest, RequestArrivesWithHeadersInOrderAndBodyAsGiven) {
  route("/x", json::array({{{"status", 200}, {"body", "ok"}}}));
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> body;
    const char* expected_length;  // nullptr: no Content-Length header
  };
  // Content-Length is the size of the body, such as 7 for payload. Without a body POST still
  // announces 0, while GET and DELETE send no such header.
  const Case cases[] = {
      {"get_with_body", "GET", "payload", "7"},
      {"post_with_body", "POST", "a=1", "3"},
      {"post_without_body", "POST", std::nullopt, "0"},
      {"put_with_body", "PUT", "p", "1"},
      {"delete_without_body", "DELETE", std::nullopt, nullptr},
      {"get_without_body", "GET", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    Request r = get(peer_->http_url("/x"));
    r.method = c.method;
    r.body = c.body;
    r.headers = {{"X-First", "1"}, {"Cookie", "sid=abc"}, {"User-Agent", "T/1"}};
    auto res = send(std::move(r));
    ASSERT_TRUE(res) << c.name << ": " << describe(res.error());
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, "ok") << c.name;
  }
  auto got = received();
  // The requests were sent one after another, so entry i of the log belongs to case i. The size is
  // checked first because a missing or extra entry would shift the pairs or run past the end.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    const auto& q = got[i];
    EXPECT_EQ(q.method, c.method) << c.name;
    EXPECT_EQ(q.body, c.body.value_or("")) << c.name;
    const std::string* len = q.header("Content-Length");
    if (c.expected_length) {
      ASSERT_NE(len, nullptr) << c.name;
      EXPECT_EQ(*len, c.expected_length) << c.name;
    } else {
      EXPECT_EQ(len, nullptr) << c.name;
    }
    // A body never brings a Content-Type of its own, nor an Expect.
    EXPECT_EQ(q.header("Content-Type"), nullptr) << c.name;
    EXPECT_EQ(q.header("Expect"), nullptr) << c.name;
    ASSERT_NE(q.header("Accept"), nullptr) << c.name;
    EXPECT_EQ(*q.header("Accept"), "*/*") << c.name;
    // The request's own headers keep their order.
    std::vector<std::string> names;
    // The client adds headers such as Accept, so those given here are picked out before the order
    // is compared.
    for (const auto& [n, v] : q.headers)
      if (n == "X-First" || n == "Cookie" || n == "User-Agent") names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"X-First", "Cookie", "User-Agent"})) << c.name;
  }
}

TEST_F(HttpClientTest, AnyStatusIsAResponseWithItsReasonAndHeaders) {
  route("/missing", json::array({{{"status", 404},
                                  {"headers", hdrs({{"Content-Type", "text/html"}, {"X-Twice", "a"}, {"X-Twice", "b"}})},
                                  {"body", "<h1>gone</h1>"}}}));
  route("/empty", json::array({{{"status", 204}}}));
  auto missing = send(get(peer_->http_url("/missing")));
  ASSERT_TRUE(missing) << describe(missing.error());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason(), "Not Found");
  EXPECT_EQ(missing->body, "<h1>gone</h1>");
  // Header lookup ignores case, and a null result means the header is absent; the pointer is
  // checked before it is read.
  ASSERT_NE(missing->header("content-type"), nullptr);
  EXPECT_EQ(*missing->header("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(*missing->header("x-twice"), "a");  // the first of two
  auto empty = send(get(peer_->http_url("/empty")));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
  // /r0 → /r1 → … → /r10 answers; /s0 → … → /s11 needs eleven redirects.
  for (int i = 0; i < 10; ++i)
    route("/r" + std::to_string(i),
          json::array({{{"status", i % 2 ? 302 : 301}, {"headers", hdrs({{"Location", peer_->prefix() + "/r" + std::to_string(i + 1)}})}}}));
  route("/r10", json::array({{{"body", "landed"}}}));
  for (int i = 0; i < 11; ++i)
    route("/s" + std::to_string(i),
          json::array({{{"status", 307}, {"headers", hdrs({{"Location", "s" + std::to_string(i + 1)}})}}}));
  route("/s11", json::array({{{"body", "too far"}}}));

  // Ten redirects, from /r0 to /r10, are exactly the limit and still succeed. The response carries
  // the address it finally came from.
  Request ten = get(peer_->http_url("/r0"));
  ten.redirects = RedirectPolicy::up_to(10);
  auto ok = send(std::move(ten));
  ASSERT_TRUE(ok) << describe(ok.error());
  EXPECT_EQ(ok->body, "landed");
  EXPECT_EQ(ok->url, peer_->http_url("/r10"));

  // These Location values are relative, so s1 is resolved against the address of /s0. The error
  // names /s11, the target that was refused, and not the address first asked for.
  Request eleven = get(peer_->http_url("/s0"));
  eleven.redirects = RedirectPolicy::up_to(10);
  auto refused = send(std::move(eleven));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::redirect);
  EXPECT_EQ(refused.error().text(), "error following redirect for url (" + peer_->http_url("/s11") + ")");

  // Without following, the redirect itself is the response.
  Request none = get(peer_->http_url("/r0"));
  none.redirects = RedirectPolicy::none();
  auto as_is = send(std::move(none));
  ASSERT_TRUE(as_is) << describe(as_is.error());
  EXPECT_EQ(as_is->status, 301);
  EXPECT_EQ(*as_is->header("Location"), peer_->prefix() + "/r1");

  auto got = received();
  int s11_hits = 0;
  for (const auto& q : got) s11_hits += q.path == peer_->prefix() + "/s11";
  EXPECT_EQ(s11_hits, 0) << "the eleventh redirect must not be followed";
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetchedOnRedirectsToo) {
  route("/to-ftp", json::array({{{"status", 302}, {"headers", hdrs({{"Location", "ftp://127.0.0.1/file"}})}}}));
  route("/to-file", json::array({{{"status", 302}, {"headers", hdrs({{"Location", "file:///etc/passwd"}})}}}));
  // These requests keep the default redirect policy. The kind is redirect and not builder, since
  // the address asked for was fine and only the target was refused.
  for (const char* path : {"/to-ftp", "/to-file"}) {
    auto r = send(get(peer_->http_url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::redirect) << path;
  }
  auto ftp = send(get(peer_->http_url("/to-ftp")));
  EXPECT_EQ(ftp.error().text(), "error following redirect for url (ftp://127.0.0.1/file)");

  struct Case {
    const char* url;
    const char* text;
  };
  // An address that parses but has another scheme is repeated in the text; one that does not parse
  // as an absolute URL is left out.
  const Case refused[] = {
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
      {"not an address", "builder error"},
      {"/relative/only", "builder error"},
      {"", "builder error"},
  };
  for (const Case& c : refused) {
    auto r = send(get(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, ErrorKind::builder) << c.url;
    EXPECT_EQ(r.error().text(), c.text) << c.url;
  }
}

TEST_F(HttpClientTest, HeaderValuesWithControlCharactersAreRefusedBeforeSending) {
  route("/h", json::array({{{"body", "ok"}}}));
  // The length is given for the value with a NUL, which would otherwise end at that byte. A CR LF
  // let through would start a new header line, here X-Injected.
  const std::string bad_values[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7f", "a\x01"};
  for (const std::string& v : bad_values) {
    Request r = get(peer_->http_url("/h"));
    r.headers = {{"Cookie", v}};
    auto res = send(std::move(r));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::builder);
    EXPECT_EQ(res.error().text(), "builder error for url (" + peer_->http_url("/h") + ")");
  }
  EXPECT_TRUE(received().empty()) << "nothing may reach the peer";
  // A tab is allowed, as are bytes above 0x7f.
  Request ok = get(peer_->http_url("/h"));
  ok.headers = {{"Content-Type", "text/xml;\tcharset=utf-8"}, {"Cookie", "n=\xc3\xa9"}};
  ASSERT_TRUE(send(std::move(ok)));
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOriginAcrossRedirects) {
  const auto& f = peer_->facts();
  const std::string same = peer_->prefix() + "/same-target";
  // Origin is scheme, host and port together. The localhost address differs in the host name even
  // though it leads to the same machine, and the TLS address differs in scheme and port.
  const std::string other_host = "http://localhost:" + std::to_string(f.plain_port) + peer_->prefix() + "/host-target";
  const std::string other_scheme = "https://127.0.0.1:" + std::to_string(f.tls_port) + peer_->prefix() + "/scheme-target";
  route("/to-same", json::array({{{"status", 302}, {"headers", hdrs({{"Location", same}})}}}));
  route("/to-host", json::array({{{"status", 302}, {"headers", hdrs({{"Location", other_host}})}}}));
  route("/to-scheme", json::array({{{"status", 307}, {"headers", hdrs({{"Location", other_scheme}})}}}));
  for (const char* p : {"/same-target", "/host-target", "/scheme-target"}) route(p, json::array({{{"body", "ok"}}}));

  for (const char* start : {"/to-same", "/to-host", "/to-scheme"}) {
    Request r = get(peer_->http_url(start));
    r.headers = {{"Cookie", "sid=secret"}, {"Authorization", "Basic eDp5"}, {"X-Kept", "1"}};
    auto res = send(std::move(r));
    ASSERT_TRUE(res) << start << ": " << describe(res.error());
  }
  for (const auto& q : received()) {
    // The log holds both hops of each request. The first ones, whose path contains /to-, went
    // where the caller sent them and so carry the credentials; same-target is the one second hop
    // that must have them too.
    bool first_hop = q.path.find("/to-") != std::string::npos;
    bool same_origin = first_hop || q.path.ends_with("/same-target");
    // Comparing the two truth values checks both ways: the header must be there on the same origin
    // and must be gone elsewhere.
    EXPECT_EQ(q.header("Cookie") != nullptr, same_origin) << q.path;
    EXPECT_EQ(q.header("Authorization") != nullptr, same_origin) << q.path;
    EXPECT_NE(q.header("X-Kept"), nullptr) << q.path;
  }
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodAsBrowsersDo) {
  struct Case {
    int status;
    const char* method;
    const char* then;
    bool keeps_body;
  };
  // POST becomes GET on 301 and 302, and 303 turns even PUT into GET; the body goes with it. 307
  // and 308 repeat the method and body unchanged, and so does 302 for PUT.
  const Case cases[] = {{301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
                        {307, "POST", "POST", true}, {308, "PUT", "PUT", true},  {302, "PUT", "PUT", true}};
  for (const Case& c : cases) {
    std::string tag = "/m" + std::to_string(c.status) + c.method;
    route(tag, json::array({{{"status", c.status}, {"headers", hdrs({{"Location", peer_->prefix() + tag + "-after"}})}}}));
    route(tag + "-after", json::array({{{"body", "ok"}}}));
    Request r = get(peer_->http_url(tag));
    r.method = c.method;
    r.body = "data";
    r.headers = {{"Content-Type", "text/plain"}};
    auto res = send(std::move(r));
    ASSERT_TRUE(res) << tag << ": " << describe(res.error());
  }
  auto got = received();
  for (const Case& c : cases) {
    std::string after = peer_->prefix() + "/m" + std::to_string(c.status) + c.method + "-after";
    auto it = std::find_if(got.begin(), got.end(), [&](const auto& q) { return q.path == after; });
    ASSERT_NE(it, got.end()) << after;
    EXPECT_EQ(it->method, c.then) << after;
    EXPECT_EQ(it->body, c.keeps_body ? "data" : "") << after;
    EXPECT_EQ(it->header("Content-Type") != nullptr, c.keeps_body) << after;
  }
}

TEST_F(HttpClientTest, KeptConnectionIsReusedAndClosedAfterItsIdleTime) {
  ClientOptions o;
  // The first two calls follow each other directly, normally well within 300 ms. The pause of 700
  // ms is more than twice that, so the kept connection has expired by the third call.
  o.idle_close = 300ms;
  auto pooled = Client::create(o);
  ASSERT_TRUE(pooled);
  route("/k", json::array({{{"body", "k"}}}));
  ASSERT_TRUE(send(get(peer_->http_url("/k")), *pooled));
  ASSERT_TRUE(send(get(peer_->http_url("/k")), *pooled));
  // Establishes the idle gap; the outcome is then read from the peer's log.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(send(get(peer_->http_url("/k")), *pooled));
  auto got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].conn, got[1].conn) << "the second call reuses the first connection";
  EXPECT_NE(got[1].conn, got[2].conn) << "after the idle time a new connection is opened";
}

TEST_F(HttpClientTest, OneOffClientOpensAConnectionPerRequest) {
  ClientOptions o;
  o.keep_connections = false;
  auto single = Client::create(o);
  ASSERT_TRUE(single);
  route("/o", json::array({{{"body", "o"}}}));
  ASSERT_TRUE(send(get(peer_->http_url("/o")), *single));
  ASSERT_TRUE(send(get(peer_->http_url("/o")), *single));
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].conn, got[1].conn);
}

TEST_F(HttpClientTest, TimeLimitsBeforeTheHeadAndWithinTheBody) {
  route("/stall-head", json::array({{{"stall", "head"}}}));
  // The peer sends 100 of the 1000 bytes and then stops, so the head arrives and the body never
  // completes.
  route("/stall-body", json::array({{{"body", std::string(1000, 'b')}, {"stall_after", 100}}}));
  Request head = get(peer_->http_url("/stall-head"));
  head.limit = 300ms;
  auto h = send(std::move(head));
  ASSERT_FALSE(h);
  // The kind tells where the time ran out: request before the response head, body after it.
  // timed_out is set in both cases, and the text does not mention the time limit.
  EXPECT_EQ(h.error().kind, ErrorKind::request);
  EXPECT_TRUE(h.error().timed_out);
  EXPECT_EQ(h.error().text(), "error sending request for url (" + peer_->http_url("/stall-head") + ")");

  Request body = get(peer_->http_url("/stall-body"));
  body.limit = 300ms;
  auto b = send(std::move(body));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::body);
  EXPECT_TRUE(b.error().timed_out);
  EXPECT_EQ(b.error().text(), "request or response body error for url (" + peer_->http_url("/stall-body") + ")");

  // Limited to the head, the same stalled body is no failure: it is not read.
  Request to_head = get(peer_->http_url("/stall-body"));
  to_head.limit = 300ms;
  to_head.scope = LimitScope::head;
  auto th = send(std::move(to_head));
  ASSERT_TRUE(th) << th.error().text();
  EXPECT_EQ(th->status, 200);
  EXPECT_EQ(th->body, "");
}

TEST_F(HttpClientTest, BodiesOfFailedStatusesAreNotReadWhenOnlySuccessCounts) {
  // The peer stalls after 10 of the 1000 bytes. A client that tried to read the rest would run
  // into the 5 second limit and return an error, so success shows that the body was left alone.
  route("/gone", json::array({{{"status", 404}, {"body", std::string(1000, 'x')}, {"stall_after", 10}}}));
  Request r = get(peer_->http_url("/gone"));
  r.body_policy = BodyPolicy::success_only;
  r.limit = 5s;
  auto res = send(std::move(r));
  ASSERT_TRUE(res) << describe(res.error());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpClientTest, CertificateForAnotherHostNameIsRefused) {
  route("/tls", json::array({{{"body", "secure"}}}));
  auto good = send(get(peer_->https_url("/tls")));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->body, "secure");
  // This address belongs to the listener that the log calls other. The handshake fails before the
  // HTTP request is written, which is why the log must stay free of it.
  auto bad = send(get(peer_->other_https_url("/tls")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::request);
  EXPECT_EQ(bad.error().text(), "error sending request for url (" + peer_->other_https_url("/tls") + ")");
  for (const auto& q : received()) EXPECT_NE(q.listener, "other") << "no request may follow a refused handshake";
}

TEST_F(HttpClientTest, BodyCapCountsDecodedBytes) {
  route("/plain", json::array({{{"fill", {{"byte", 65}, {"size", 1000}}}}}));
  // 100000 equal bytes shrink to very little under gzip. If the cap counted bytes on the wire, the
  // row with 99999 would pass; it must fail.
  route("/zipped", json::array({{{"fill", {{"byte", 0}, {"size", 100000}}}, {"gzip", true}}}));
  route("/broken-gzip", json::array({{{"body", "this is not gzip"}, {"headers", hdrs({{"Content-Encoding", "gzip"}})}}}));
  struct Case {
    const char* path;
    std::size_t cap;
    bool ok;
  };
  const Case cases[] = {{"/plain", 1000, true}, {"/plain", 999, false}, {"/zipped", 100000, true}, {"/zipped", 99999, false}};
  for (const Case& c : cases) {
    Request r = get(peer_->http_url(c.path));
    r.body_cap = c.cap;
    auto res = send(std::move(r));
    EXPECT_EQ(res.has_value(), c.ok) << c.path << " cap " << c.cap;
    if (!res) {
      EXPECT_EQ(res.error().kind, ErrorKind::body) << c.path;
      EXPECT_EQ(res.error().text(), "request or response body error for url (" + peer_->http_url(c.path) + ")");
    }
  }
  // Bytes that do not match their Content-Encoding give decode, a different kind from the body
  // error of an exceeded cap.
  auto broken = send(get(peer_->http_url("/broken-gzip")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::decode);
  EXPECT_EQ(broken.error().text(), "error decoding response body for url (" + peer_->http_url("/broken-gzip") + ")");
}

TEST_F(HttpClientTest, ErrorTextsCarryNoSecretsOfTheAddress) {
  const auto& f = peer_->facts();
  // The request has to fail, since only an error has a text to look at. User and password, the
  // query and the fragment are dropped, and the path segment after Session is replaced by an
  // ellipsis; host, port and the rest of the path stay.
  std::string url = "https://user:pw@127.0.0.2:" + std::to_string(f.other_port) + "/x/Session/SECRETSID/mail/1?token=t#frag";
  auto r = send(get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "error sending request for url (https://127.0.0.2:" + std::to_string(f.other_port) + "/x/Session/\u2026/mail/1)");
}

asio::awaitable<HttpResult<Response>> send_with_deadline(std::shared_ptr<Client> client, Request r,
                                                         std::chrono::milliseconds d) {
  auto op = client->send(std::move(r));
  // Two results are nested: raced holds an error when the deadline came first, and otherwise the
  // client's own result.
  auto raced = co_await runtime::with_deadline(std::move(op), d);
  if (!raced) co_return std::unexpected(HttpError{ErrorKind::cancelled, "", "deadline"});
  co_return std::move(*raced);
}

TEST_F(HttpClientTest, CancellingTheAwaitEndsTheRequestAndTheClientGoesOn) {
  route("/stall", json::array({{{"stall", "head"}}}));
  route("/after", json::array({{{"body", "fine"}}}));
  Request r = get(peer_->http_url("/stall"));
  // Far longer than the deadline of 200 ms. If cancelling did nothing, the call would last 30
  // seconds and miss the 10 second bound below.
  r.limit = 30s;
  const auto started = std::chrono::steady_clock::now();
  auto cut = test::run_on_runtime(send_with_deadline(client_, std::move(r), 200ms));
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(*cut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto after = send(get(peer_->http_url("/after")));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, ManyRequestsAtOnceShareTheClient) {
  route("/many", json::array({{{"body", "m"}}}));
  constexpr int kCount = 24;
  // launch::async runs each request on its own thread, so they can overlap. The lambdas use the
  // fixture by reference, which holds even when an assertion leaves the test early: the destructor
  // of a future from std::async waits for its thread.
  std::vector<std::future<std::optional<HttpResult<Response>>>> all;
  for (int i = 0; i < kCount; ++i)
    all.push_back(std::async(std::launch::async, [&] { return test::run_on_runtime(send_on(client_, get(peer_->http_url("/many")))); }));
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << (*r).error().text();
    EXPECT_EQ((*r)->body, "m");
  }
  EXPECT_EQ(received().size(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace velto::http
