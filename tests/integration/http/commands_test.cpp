// The proxy commands and the web-session login through the real dispatcher,
// against the scripted peer: what reaches the peer, the replies byte for byte,
// and the error texts.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "base/offline_switch.hpp"
#include "commands/register_all.hpp"
#include "dispatch/dispatcher.hpp"
#include "http/client.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/http_peer.hpp"

namespace velto::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the peer's header list as an array of [name, value] arrays, so order and repeated names
// survive. The inner json::array call matters: a plain brace list of string pairs would turn into
// a JSON object, which keeps neither.
json hdrs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (const auto& [n, v] : pairs) out.push_back(json::array({n, v}));
  return out;
}

// Gives each test its own state, dispatcher and peer, while the runtime, the durations and the
// offline switch are shared by the whole process. That is why SetUp and TearDown both set the
// shared values: a test may change them freely without affecting the next one.
class GroupwareCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::global_init();  // on this thread, as start-up would
    // The shared client reads its idle time when it is first built, which
    // in this process is during this test.
    runtime::Durations d;
    // Long enough for back-to-back calls to share a connection, short enough for the reuse test to
    // outwait it with a 900 ms sleep.
    d.http_pool_idle = 400ms;
    runtime::set_durations(d);
    set_simulated_offline(false);
    auto facts = test::http_peer_facts();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may dereference
    // peer_ and dispatcher_ without checking them. TearDown still runs, and touches neither.
    ASSERT_TRUE(facts) << facts.error().message;
    peer_.emplace(*facts, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dispatcher_.emplace(runtime::global_runtime());
    auto ok = register_all_commands(*dispatcher_, state_);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  void TearDown() override {
    // Runs after a failed assertion too, so a test that switched offline on or shortened the
    // limits need not undo it itself.
    set_simulated_offline(false);
    runtime::set_durations(runtime::Durations{});
  }

  // The reply's JSON text, or "ERR:" and the error text.
  std::string call(std::string_view name, json args) {
    return test::reply_text_or_error(test::call_command(*dispatcher_, name, std::move(args), 60s));
  }

  // The ASSERT leaves this helper and not the calling test. A route that could not be set is
  // recorded as a failure, and the test goes on to its calls.
  void route(std::string_view path, json responses) {
    auto ok = peer_->route(path, responses);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // Returns a value, so it cannot use ASSERT. On failure it records the error and returns an empty
  // list, which is why callers assert the size before indexing. A test that expects no requests
  // still fails then, through the EXPECT here.
  std::vector<test::ReceivedRequest> received() {
    auto r = peer_->received();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<test::ReceivedRequest>{};
  }

  // Members are destroyed in reverse order: the peer first, then the dispatcher, and last the
  // state its commands were registered with.
  app::BridgeState state_ = app::make_bridge_state({});
  std::optional<dispatch::Dispatcher> dispatcher_;
  std::optional<test::HttpPeer> peer_;
};

// The expected reply for a string result: the text as a JSON string with its quotes and escapes.
// dump() leaves non-ASCII characters as UTF-8 and throws on invalid UTF-8, so expectations have to
// be valid text.
std::string quoted(std::string_view s) { return json(std::string(s)).dump(); }

std::string base64_of(std::string_view bytes) { return base64::encode(bytes); }

// The name is upper-cased and compared without trimming, so "Delete" becomes DELETE while "POST "
// with its trailing space matches nothing. A name that matches nothing falls back to GET and is
// not an error, which is why HEAD still brings back a body.
TEST_F(GroupwareCommandsTest, MethodNamesMapToFourMethods) {
  route("/m", json::array({{{"body", "ok"}}}));
  const std::pair<const char*, const char*> cases[] = {
      {"post", "POST"}, {"Delete", "DELETE"}, {"PUT", "PUT"},     {"PATCH", "GET"}, {"HEAD", "GET"},
      {"", "GET"},      {"get", "GET"},       {"OPTIONS", "GET"}, {"po\u017Ft", "POST"},  // long s upper-cases to S
      {"POST ", "GET"},
  };
  for (const auto& [name, wire] : cases) {
    EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url("/m")}, {"method", name}}), quoted("ok")) << name;
  }
  auto got = received();
  ASSERT_EQ(got.size(), std::size(cases));
  // The calls run one after another, so request i belongs to case i; the size check above keeps
  // the index in range.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].method, cases[i].second) << cases[i].first;
}

// Three commands hit the same route, and the recorded requests are then read by position: got[0]
// is the POST with all the arguments, got[1] the GET with a body, got[2] the Base64 fetch with an
// empty cookie.
TEST_F(GroupwareCommandsTest, HeadersBodyAndCookieAsThePageGaveThem) {
  route("/h", json::array({{{"body", "<ok/>"}}}));
  EXPECT_EQ(call("proxy_fetch_status", {{"url", peer_->http_url("/h")},
                                        {"method", "POST"},
                                        {"body", "<xml>\u00e9</xml>"},
                                        {"contentType", "text/xml"},
                                        {"cookie", "JSESSIONID=abc; other=1"}}),
            R"({"body":"<ok/>","status":200})");
  EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url("/h")}, {"method", "GET"}, {"body", "get-body"}}), quoted("<ok/>"));
  EXPECT_EQ(call("proxy_fetch_base64", {{"url", peer_->http_url("/h")}, {"cookie", ""}}), quoted("PG9rLz4="));
  auto got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, "<xml>\xc3\xa9</xml>");
  // Keeps just the three headers whose relative order is checked, so headers added by the HTTP
  // layer cannot disturb the comparison.
  std::vector<std::string> order;
  for (const auto& [n, v] : got[0].headers)
    if (n == "Content-Type" || n == "Cookie" || n == "User-Agent") order.push_back(n + ": " + v);
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type: text/xml", "Cookie: JSESSIONID=abc; other=1",
                                             "User-Agent: VeltoDesktop/2.0"}));
  EXPECT_EQ(*got[0].header("Accept"), "*/*");
  // A GET carries its body, with no Content-Type of its own.
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "get-body");
  EXPECT_EQ(got[1].header("Content-Type"), nullptr);
  // An empty cookie is still sent, empty.
  ASSERT_NE(got[2].header("Cookie"), nullptr);
  EXPECT_EQ(*got[2].header("Cookie"), "");
  EXPECT_EQ(*got[2].header("User-Agent"), "VeltoDesktop/2.0");
}

// An HTTP error status is not a command error. proxy_fetch returns the 404 page like any other
// text, so a caller that needs to tell them apart has to use proxy_fetch_status.
TEST_F(GroupwareCommandsTest, AnyStatusIsASuccessAndEmptyBodiesAreEmpty) {
  route("/404", json::array({{{"status", 404}, {"headers", hdrs({{"Content-Type", "text/html"}})}, {"body", "<h1>Not here</h1>"}}}));
  route("/empty", json::array({{{"status", 200}}}));
  route("/500", json::array({{{"status", 500}, {"body", "oops"}}}));
  const std::string u404 = peer_->http_url("/404");
  EXPECT_EQ(call("proxy_fetch", {{"url", u404}, {"method", "GET"}}), quoted("<h1>Not here</h1>"));
  EXPECT_EQ(call("proxy_fetch_status", {{"url", u404}, {"method", "GET"}}), R"({"body":"<h1>Not here</h1>","status":404})");
  // The Base64 form takes no method here, and it too returns the body of a 500: "oops" encodes to
  // b29wcw==.
  EXPECT_EQ(call("proxy_fetch_base64", {{"url", peer_->http_url("/500")}}), quoted("b29wcw=="));
  const std::string empty = peer_->http_url("/empty");
  EXPECT_EQ(call("proxy_fetch", {{"url", empty}, {"method", "GET"}}), quoted(""));
  EXPECT_EQ(call("proxy_fetch_status", {{"url", empty}, {"method", "GET"}}), R"({"body":"","status":200})");
  EXPECT_EQ(call("proxy_fetch_base64", {{"url", empty}}), quoted(""));
}

// Sends the same six bytes under four Content-Type values. Both Latin-1 labels decode as
// windows-1252, giving é and €. With no charset or an unknown one the text is read as UTF-8, where
// E9 followed by a space and a lone 80 are both invalid, so each becomes one U+FFFD.
TEST_F(GroupwareCommandsTest, BodiesAreDecodedByTheirCharset) {
  const std::string latin1 = "caf\xe9 \x80";  // windows-1252 reads 0x80 as the euro sign
  struct Case {
    const char* path;
    const char* content_type;
    const char* expected;
  };
  const Case cases[] = {
      {"/latin1", "text/plain; charset=ISO-8859-1", "caf\u00e9 \u20ac"},
      {"/quoted", "text/plain; charset=\"latin1\"", "caf\u00e9 \u20ac"},
      {"/none", "text/plain", "caf\uFFFD \uFFFD"},
      {"/unknown", "text/plain; charset=x-no-such", "caf\uFFFD \uFFFD"},
  };
  for (const Case& c : cases) {
    // The body is scripted as Base64 because the script is JSON, whose strings cannot carry bytes
    // that are not valid UTF-8.
    route(c.path, json::array({{{"headers", hdrs({{"Content-Type", c.content_type}})},
                                {"body_b64", "Y2Fm6SCA"}}}));  // the bytes of `latin1`
    EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url(c.path)}, {"method", "GET"}}), quoted(c.expected)) << c.path;
  }
  // The Base64 form keeps the bytes.
  EXPECT_EQ(call("proxy_fetch_base64", {{"url", peer_->http_url("/none")}}), quoted("Y2Fm6SCA"));
  (void)latin1;
}

// Ten redirects are followed and the eleventh is refused. Starting at /r1, the hops r1 to r2 up to
// r10 to r11 make ten, and "end" comes back. Starting at /r0 makes eleven, and the error names
// /r11, the address that was not followed, not the one the page asked for.
TEST_F(GroupwareCommandsTest, RedirectsAndTheirLimitThroughTheProxy) {
  for (int i = 0; i < 11; ++i)
    route("/r" + std::to_string(i), json::array({{{"status", 302}, {"headers", hdrs({{"Location", "r" + std::to_string(i + 1)}})}}}));
  route("/r11", json::array({{{"body", "end"}}}));
  // A redirect to another scheme fails as a redirect error naming the target, whereas a page that
  // asks for such an address directly gets the builder error checked below.
  route("/to-ftp", json::array({{{"status", 302}, {"headers", hdrs({{"Location", "ftp://127.0.0.1/x"}})}}}));
  EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url("/r1")}, {"method", "GET"}}), quoted("end"));
  EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url("/r0")}, {"method", "GET"}}),
            "ERR:error following redirect for url (" + peer_->http_url("/r11") + ")");
  EXPECT_EQ(call("proxy_fetch_base64", {{"url", peer_->http_url("/to-ftp")}}),
            "ERR:error following redirect for url (ftp://127.0.0.1/x)");
  EXPECT_EQ(call("proxy_fetch", {{"url", "file:///etc/passwd"}, {"method", "GET"}}),
            "ERR:builder error for url (file:///etc/passwd)");
}

// A carriage return, line feed or DEL in a header value fails while the request is being built.
// The error names the address alone, not the argument at fault. The route exists, so a request
// that did go out would answer "ok" and show up in received().
TEST_F(GroupwareCommandsTest, ControlCharactersInCookieOrContentTypeSendNothing) {
  route("/c", json::array({{{"body", "ok"}}}));
  const std::string url = peer_->http_url("/c");
  const std::string refused = "ERR:builder error for url (" + url + ")";
  EXPECT_EQ(call("proxy_fetch", {{"url", url}, {"method", "GET"}, {"cookie", "a=b\r\nX-Evil: 1"}}), refused);
  EXPECT_EQ(call("proxy_fetch_status", {{"url", url}, {"method", "POST"}, {"contentType", "text/xml\n"}}), refused);
  EXPECT_EQ(call("proxy_fetch_base64", {{"url", url}, {"cookie", "a\x7f"}}), refused);
  EXPECT_TRUE(received().empty());
}

// The Location is absolute because the host has to change to localhost, so the peer's prefix must
// be added by hand. The peer still receives both requests, which lets the test compare their
// headers: the cookie is dropped on the second, the User-Agent stays.
TEST_F(GroupwareCommandsTest, CookieIsNotSentOnAfterACrossOriginRedirect) {
  const auto& f = peer_->facts();
  route("/away", json::array({{{"status", 302},
                               {"headers", hdrs({{"Location", "http://localhost:" + std::to_string(f.plain_port) +
                                                                  peer_->prefix() + "/landing"}})}}}));
  route("/landing", json::array({{{"body", "here"}}}));
  EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url("/away")}, {"method", "GET"}, {"cookie", "sid=1"}}), quoted("here"));
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[0].header("Cookie"), nullptr);
  EXPECT_EQ(got[1].header("Cookie"), nullptr);
  EXPECT_EQ(*got[1].header("User-Agent"), "VeltoDesktop/2.0");
}

// The cap counts decoded bytes: this body is one byte over it at 268435457 bytes, yet small on the
// wire, so a check of the compressed length would let it through.
TEST_F(GroupwareCommandsTest, BodyOverTheCapFailsAfterDecoding) {
  // 256 MiB + 1 byte of zeros, sent gzip-compressed (a few hundred KiB on the wire).
  route("/bomb", json::array({{{"fill", {{"byte", 0}, {"size", 256 * 1024 * 1024 + 1}}}, {"gzip", true}}}));
  EXPECT_EQ(call("proxy_fetch_base64", {{"url", peer_->http_url("/bomb")}}),
            "ERR:request or response body error for url (" + peer_->http_url("/bomb") + ")");
}

// The address in the error text is shortened in two ways: the segment after /Session/ becomes an
// ellipsis, and the query "?q=1" is dropped. The scheme, host, port and remaining path stay.
TEST_F(GroupwareCommandsTest, SessionSegmentIsHiddenInErrors) {
  const auto& f = peer_->facts();
  const std::string base = "https://127.0.0.2:" + std::to_string(f.other_port);
  EXPECT_EQ(call("proxy_fetch", {{"url", base + "/x/Session/S3CR3T/mail?q=1"}, {"method", "GET"}}),
            "ERR:error sending request for url (" + base + "/x/Session/\u2026/mail)");
}

// The first two requests come from different commands and still arrive on one connection, so the
// commands share a client. After the pause the third needs a new connection.
TEST_F(GroupwareCommandsTest, SharedClientReusesItsConnectionUntilIdle) {
  route("/p", json::array({{{"body", "p"}}}));
  const json args = {{"url", peer_->http_url("/p")}, {"method", "GET"}};
  EXPECT_EQ(call("proxy_fetch", args), quoted("p"));
  EXPECT_EQ(call("proxy_fetch_status", args), R"({"body":"p","status":200})");
  std::this_thread::sleep_for(900ms);  // past the idle time set in SetUp
  EXPECT_EQ(call("proxy_fetch", args), quoted("p"));
  auto got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].conn, got[1].conn);
  EXPECT_NE(got[1].conn, got[2].conn);
}

// The error text shows where the limit struck. A peer that stalls before the response head gives
// "error sending request"; one that stalls after 10 of 100 body bytes gives the body error. The
// login has a limit of its own and puts "POST failed: " in front.
TEST_F(GroupwareCommandsTest, TimeLimitsComeFromDurations) {
  // Starts from the current values, not from defaults, so the pool idle time set in SetUp stays in
  // force.
  runtime::Durations d = runtime::durations();
  d.proxy_request = 300ms;
  d.groupware_login = 300ms;
  runtime::set_durations(d);
  route("/stall", json::array({{{"stall", "head"}}}));
  route("/slow-body", json::array({{{"body", std::string(100, 'x')}, {"stall_after", 10}}}));
  route("/login/", json::array({{{"stall", "head"}}}));
  EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url("/stall")}, {"method", "GET"}}),
            "ERR:error sending request for url (" + peer_->http_url("/stall") + ")");
  EXPECT_EQ(call("proxy_fetch_status", {{"url", peer_->http_url("/slow-body")}, {"method", "GET"}}),
            "ERR:request or response body error for url (" + peer_->http_url("/slow-body") + ")");
  EXPECT_EQ(call("jov_http_login_sid", {{"baseUrl", peer_->http_url("/login")}, {"username", "u"}, {"password", "p"}}),
            "ERR:POST failed: error sending request for url (" + peer_->http_url("/login/") + ")");
}

// The switch is checked before the address is parsed or the cookie examined. Inputs that elsewhere
// give a builder error all give the offline text here, and the login adds no "POST failed: " to
// it.
TEST_F(GroupwareCommandsTest, SimulatedOfflineRefusesAtOnceEvenForBadAddresses) {
  set_simulated_offline(true);
  const std::string offline = "ERR:simulated offline (test harness)";
  for (const char* url : {"not an address", "file:///etc/passwd"}) {
    EXPECT_EQ(call("proxy_fetch", {{"url", url}, {"method", "GET"}}), offline) << url;
    EXPECT_EQ(call("proxy_fetch_status", {{"url", url}, {"method", "POST"}, {"cookie", "a\r\nb"}}), offline) << url;
    EXPECT_EQ(call("proxy_fetch_base64", {{"url", url}}), offline) << url;
    EXPECT_EQ(call("jov_http_login_sid", {{"baseUrl", url}, {"username", "u"}, {"password", "p"}}), offline) << url;
  }
  // A well-formed address of the running peer is refused as well, and the empty request list shows
  // that nothing was sent.
  EXPECT_EQ(call("proxy_fetch", {{"url", peer_->http_url("/x")}, {"method", "GET"}}), offline);
  EXPECT_TRUE(received().empty());
}

// The id is the text after "/Session/" up to the next slash or the end, so '?' and '#' stay in it:
// "/Session/q?x=1#f" gives "q?x=1#f". The match is case-sensitive. The status is checked first, so
// a 303 or 307 fails even with a usable Location, and a Location with non-ASCII text counts as
// missing.
TEST_F(GroupwareCommandsTest, LoginTakesTheSessionIdFromTheRedirect) {
  struct Case {
    int status;
    std::optional<std::string> location;
    std::string expected;  // the reply text, or "ERR:" and the error
    // Cases that list three values keep this default.
    bool stall_body = false;
  };
  const Case cases[] = {
      {302, "https://mail.example.org/Session/abc123/frames/start", quoted("abc123")},
      {302, "/Session/abc123/frames/start", quoted("abc123")},
      {302, "/webmail/Session/tail-id", quoted("tail-id")},
      {302, "/Session/q?x=1#f", quoted("q?x=1#f")},
      {301, "/Session/moved/", quoted("moved")},
      {302, "/Session/slow/", quoted("slow"), true},  // the body is never read
      {302, "/Session//next", "ERR:empty SID extracted from Location: /Session//next"},
      {302, "/Session/", "ERR:empty SID extracted from Location: /Session/"},
      {302, "/session/abc/", "ERR:no /Session/ in Location: /session/abc/"},
      {303, "/Session/abc/", "ERR:expected 301/302 redirect, got HTTP 303"},
      {307, "/Session/abc/", "ERR:expected 301/302 redirect, got HTTP 307"},
      {200, std::nullopt, "ERR:expected 301/302 redirect, got HTTP 200"},
      {302, std::nullopt, "ERR:no Location header in redirect"},
      {302, "/Session/\u00e9t\u00e9/", "ERR:no Location header in redirect"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    json response = {{"status", c.status}, {"body", c.status == 200 ? "<form>login</form>" : ""}};
    if (c.location) response["headers"] = hdrs({{"Location", *c.location}});
    // One byte of the body is sent and then nothing more, so a login that waited for the body
    // would run into its time limit instead of returning the id.
    if (c.stall_body) {
      response["body"] = std::string(100, 'b');
      response["stall_after"] = 1;
    }
    // A path per case keeps the scripted answers apart. The route ends in a slash because the
    // login posts to the base address with one added.
    const std::string base = "/login" + std::to_string(i);
    route(base + "/", json::array({response}));
    EXPECT_EQ(call("jov_http_login_sid", {{"baseUrl", peer_->http_url(base)}, {"username", "u"}, {"password", "p"}}),
              c.expected)
        << i;
  }
}

// However many slashes the base address ends with, the POST goes to the same target with exactly
// one.
TEST_F(GroupwareCommandsTest, LoginPostsTheEncodedFormToOneAddress) {
  route("/srv/", json::array({{{"status", 302}, {"headers", hdrs({{"Location", "/Session/s1/"}})}}}));
  for (const char* tail : {"/srv", "/srv/", "/srv///"}) {
    EXPECT_EQ(call("jov_http_login_sid",
                   {{"baseUrl", peer_->http_url(tail)}, {"username", "a b&c=d"}, {"password", "p w+\u00fc*-._~"}}),
              quoted("s1"))
        << tail;
  }
  auto got = received();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& q : got) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, peer_->prefix() + "/srv/");
    // Form encoding: a space becomes '+', so a literal '+' has to become %2B; '&' and '=' are
    // escaped so they cannot split the fields; ü is sent as its UTF-8 bytes %C3%BC. The characters
    // * - . _ stay as they are, while ~ becomes %7E.
    EXPECT_EQ(q.body, "userName=a+b%26c%3Dd&Password=p+w%2B%C3%BC*-._%7E&SessionSkin=Basic");
    EXPECT_EQ(*q.header("Content-Type"), "application/x-www-form-urlencoded");
    // Unlike the proxy commands, the login sends no User-Agent.
    EXPECT_EQ(q.header("User-Agent"), nullptr);
    EXPECT_EQ(*q.header("Accept"), "*/*");
    EXPECT_EQ(q.header("Cookie"), nullptr);
  }
  // Each login has a connection of its own.
  EXPECT_NE(got[0].conn, got[1].conn);
  // An address that cannot be sent to.
  EXPECT_EQ(call("jov_http_login_sid", {{"baseUrl", "ftp://127.0.0.1/"}, {"username", "u"}, {"password", "p"}}),
            "ERR:POST failed: builder error for url (ftp://127.0.0.1/)");
}

// Reads in binary so that CRLF line ends in a message survive. Newlines at the end are removed
// because a reply has none to match. A file that cannot be opened gives an empty string, not an
// error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTO_RAW_MESSAGE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(GroupwareCommandsTest, RawMessageIsFetchedAndDigested) {
  const std::string eml = fixture("alternative.eml");
  // Catches a missing fixture here, before an empty body is served as the message.
  ASSERT_FALSE(eml.empty());
  // The relative Location "2" resolves against /raw/1 to /raw/2, on the same origin, so the cookie
  // is expected on the second request.
  route("/raw/1", json::array({{{"status", 302}, {"headers", hdrs({{"Location", "2"}})}}}));
  route("/raw/2", json::array({{{"headers", hdrs({{"Content-Type", "message/rfc822"}})},
                                {"body_b64", base64_of(eml)}}}));
  EXPECT_EQ(call("jov_fetch_and_parse_rfc822", {{"url", peer_->http_url("/raw/1")}, {"cookie", "JSESSIONID=z"}}),
            fixture("alternative.json"));
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> order;
  for (const auto& [n, v] : got[1].headers)
    if (n == "Cookie" || n == "User-Agent") order.push_back(n + ": " + v);
  // The order is the reverse of the proxy commands', which send Cookie before User-Agent.
  EXPECT_EQ(order, (std::vector<std::string>{"User-Agent: VeltoDesktop/2.0", "Cookie: JSESSIONID=z"}));
  EXPECT_EQ(got[1].method, "GET");
}

// Unlike the proxy commands, this one treats an error status as a failure and reports the bare
// status. A page served with 200 in place of a message, such as one saying the session has
// expired, ends in "parse failed" and not in a digest of the HTML.
TEST_F(GroupwareCommandsTest, RawMessageFailures) {
  // The body stops after 10 of 1000 bytes, yet the expected error is the status and not a body
  // error.
  route("/gone", json::array({{{"status", 404}, {"body", std::string(1000, 'x')}, {"stall_after", 10}}}));
  route("/empty", json::array({{{"status", 200}}}));
  route("/page", json::array({{{"status", 200}, {"body", "<html><body>Session expired</body></html>"}}}));
  EXPECT_EQ(call("jov_fetch_and_parse_rfc822", {{"url", peer_->http_url("/gone")}}), "ERR:HTTP 404");
  EXPECT_EQ(call("jov_fetch_and_parse_rfc822", {{"url", peer_->http_url("/empty")}}), "ERR:parse failed");
  EXPECT_EQ(call("jov_fetch_and_parse_rfc822", {{"url", peer_->http_url("/page")}}), "ERR:parse failed");
  EXPECT_EQ(call("jov_fetch_and_parse_rfc822", {{"url", "file:///etc/passwd"}}),
            "ERR:builder error for url (file:///etc/passwd)");
  EXPECT_EQ(call("jov_fetch_and_parse_rfc822", {{"url", peer_->other_https_url("/gone")}}),
            "ERR:error sending request for url (" + peer_->other_https_url("/gone") + ")");
}

// The one command here that still goes out while the switch is on; the proxy commands and the
// login refuse. The request count confirms that the reply came from the peer.
TEST_F(GroupwareCommandsTest, RawMessageFetchIgnoresSimulatedOffline) {
  route("/raw", json::array({{{"body_b64", base64_of(fixture("signed.eml"))}}}));
  set_simulated_offline(true);
  EXPECT_EQ(call("jov_fetch_and_parse_rfc822", {{"url", peer_->https_url("/raw")}}), fixture("signed.json"));
  EXPECT_EQ(received().size(), 1u);
}

}  // namespace
}  // namespace velto::commands
