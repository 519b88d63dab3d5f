// Whole sign-in flows against the imitation provider: the page starts a
// flow, the test's browser follows the provider's redirect to the loopback
// listener, the flow exchanges the code, and the page collects the tokens.
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/token_requests.hpp"
#include "integration/auth/flow_fixture.hpp"
#include "integration/auth/oauth_test_support.hpp"

namespace velto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Gives these tests their own suite name. gtest builds a new object for each test, so dispatcher,
// bridge state and peer start fresh, and the inherited set-up and tear-down reset the time limits.
class OAuthFlowTest : public OAuthPeerTest {};

// Used with regex_match, so the whole token must fit: "st_" and then exactly 21 characters of the
// URL-safe alphabet, 24 in all. None of them needs percent-encoding in a query.
const std::regex kStateForm("st_[A-Za-z0-9_-]{21}");

TEST_F(OAuthFlowTest, ConfidentialClientFromStartToTokens) {
  provider({{"client_secret", "s3cr3t"},
            {"token", {{{"body", R"({"access_token":"AT1","token_type":"Bearer","refresh_token":"RT1","expires_in":3600})"}}}}});
  // The number among the scopes is deliberate: an entry that is not a string is dropped and does
  // not fail the start, so read, 7, write becomes "read write" below.
  const std::string reply = call("oauth_start", {{"payload", custom_payload({{"client_secret", "s3cr3t"}, {"scopes", {"read", 7, "write"}}})}});
  // Checked on the raw text because the parsed object sorts its keys and could no longer show
  // which one the reply put first.
  ASSERT_TRUE(reply.starts_with(R"({"auth_url":")")) << reply;
  const json started = json::parse(reply);
  const std::string auth_url = started["auth_url"];
  const std::string state = started["state"];
  EXPECT_TRUE(std::regex_match(state, kStateForm)) << state;
  const std::uint16_t port = listener_port(auth_url);
  ASSERT_NE(port, 0) << auth_url;
  EXPECT_EQ(query_param(auth_url, "scope"), "read write");
  // query_param has already decoded the value, so the encoding itself is checked here: a space
  // travels as %20, and the scope stands between other parameters.
  EXPECT_NE(auth_url.find("&scope=read%20write&"), std::string::npos) << auth_url;

  // Nobody has opened the address yet, so this answer cannot race with the callback.
  EXPECT_EQ(call("oauth_complete", {{"stateToken", state}}), R"({"status":"pending"})");

  // Taken before the browser opens the address, because the callback sets off the exchange that
  // fixes the expiry. With before = 1000 and after = 1002, an expires_at from 4600 to 4602 passes.
  const std::uint64_t before = auth::now_unix_seconds();
  auto page = open_in_browser(auth_url);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>Sign-in complete</h1>"), std::string::npos);
  // The browser arrived on the port the listener really has.
  EXPECT_TRUE(page->url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/callback?")) << page->url;

  const json done = json::parse(settle(state));
  const std::uint64_t after = auth::now_unix_seconds();
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["access_token"], "AT1");
  EXPECT_EQ(done["refresh_token"], "RT1");
  EXPECT_GE(done["expires_at"].get<std::uint64_t>(), before + 3600);
  EXPECT_LE(done["expires_at"].get<std::uint64_t>(), after + 3600);
  // The parsed object is dumped with sorted keys, so this proves that the reply has no further
  // members; it says nothing about their order in the reply.
  EXPECT_EQ(done.dump(), R"({"access_token":"AT1","expires_at":)" + done["expires_at"].dump() +
                             R"(,"refresh_token":"RT1","status":"complete"})");

  // The result is handed out once; then the flow is gone.
  EXPECT_EQ(call("oauth_complete", {{"stateToken", state}}), "ERR:unknown state token '" + state + "'");

  auto exchanges = received("/idp/token");
  ASSERT_EQ(exchanges.size(), 1u);
  // form_names keeps the order of the body, so a moved, missing or extra field fails. The secret
  // comes last, which lets the public client's form be the same list without it.
  EXPECT_EQ(form_names(exchanges[0].body),
            (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier", "client_secret"}));
  EXPECT_EQ(*exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The client proves itself in the form body alone; a null pointer means that the header was not
  // sent.
  EXPECT_EQ(exchanges[0].header("Authorization"), nullptr);
  // The exchange has to repeat the redirect address of the authorisation request, including the
  // port this flow was given.
  EXPECT_NE(exchanges[0].body.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback&"),
            std::string::npos);
  // The listener is gone with its flow.
  RawConnection late(port);
  EXPECT_FALSE(late.connected());
}

// An empty client_secret in the payload counts as none: the form must leave the field out, not
// send it empty. The token answer holds only an access token, so the other two values come back as
// null.
TEST_F(OAuthFlowTest, PublicClientSendsNoSecret) {
  provider({{"client_secret", nullptr}, {"token", {{{"status", 200}, {"body", R"({"access_token":"AT2"})"}}}}});
  const json started = start(custom_payload({{"client_secret", ""}}));
  ASSERT_TRUE(started.is_object());
  auto page = open_in_browser(started["auth_url"]);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(settle(started["state"]), R"({"access_token":"AT2","expires_at":null,"refresh_token":null,"status":"complete"})");
  auto exchanges = received("/idp/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(form_names(exchanges[0].body),
            (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));
}

// The provider expects a secret and the payload carries none, so authorisation succeeds and only
// the exchange is refused. The provider's status and body reach the page in the error text, and a
// failed result is handed out once, just like a good one.
TEST_F(OAuthFlowTest, ExchangeRefusedByTheProviderEndsTheFlow) {
  provider({{"client_secret", "s3cr3t"}});
  const json started = start(custom_payload());
  ASSERT_TRUE(started.is_object());
  auto page = open_in_browser(started["auth_url"]);
  ASSERT_TRUE(page) << page.error().message;
  // The browser was told the sign-in went on; the exchange then failed.
  EXPECT_NE(page->body.find("Sign-in complete"), std::string::npos);
  EXPECT_EQ(settle(started["state"]),
            R"(ERR:token exchange 401 Unauthorized: {"error": "invalid_client", "error_description": "client_secret missing or wrong"})");
  EXPECT_EQ(call("oauth_complete", {{"stateToken", started["state"]}}),
            "ERR:unknown state token '" + started["state"].get<std::string>() + "'");
}

TEST_F(OAuthFlowTest, CodesWithPlusSignsReachTheExchangeUnchanged) {
  // The authorize entries are used in turn, one for each round: first a code with its plus sign
  // written as it is, then one percent-encoded. The single token entry has to serve both rounds.
  provider({{"authorize", {{{"code", "a+b/c="}, {"code_form", "literal"}}, {{"code", "d+e"}, {"code_form", "encoded"}}}},
            {"token", {{{"body", R"({"access_token":"AT"})"}}}}});
  for (int i = 0; i < 2; ++i) {
    const json started = start(custom_payload());
    ASSERT_TRUE(started.is_object());
    auto page = open_in_browser(started["auth_url"]);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(settle(started["state"]), R"({"access_token":"AT","expires_at":null,"refresh_token":null,"status":"complete"})")
        << i;
  }
  auto exchanges = received("/idp/token");
  ASSERT_EQ(exchanges.size(), 2u);
  // A plus sign in the callback must not be read as a space. "a+b/c=" is sent on as a%2Bb%2Fc%3D,
  // and "d+e" as d%2Be; a code with a space in it would be a different code to the provider.
  EXPECT_NE(exchanges[0].body.find("&code=a%2Bb%2Fc%3D&"), std::string::npos) << exchanges[0].body;
  EXPECT_NE(exchanges[1].body.find("&code=d%2Be&"), std::string::npos) << exchanges[1].body;
}

TEST_F(OAuthFlowTest, FailurePageForAnErrorOrAMissingCode) {
  provider({{"authorize", {{{"error", "access_denied"}}, {{"omit_code", true}}}}});
  // In the order of the provider's authorize entries above: the first round gets the error, the
  // second a redirect without a code.
  const char* expected[] = {"ERR:OAuth provider returned error: access_denied", "ERR:missing 'code' in callback"};
  for (const char* error : expected) {
    const json started = start(custom_payload());
    ASSERT_TRUE(started.is_object());
    auto page = open_in_browser(started["auth_url"]);
    ASSERT_TRUE(page) << page.error().message;
    // The failure page is an ordinary 200 answer, so only its text tells the two outcomes apart.
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<h1>Sign-in failed</h1>"), std::string::npos) << error;
    EXPECT_EQ(page->body.find("Sign-in complete"), std::string::npos) << error;
    EXPECT_EQ(settle(started["state"]), error);
  }
  // Neither round had a code to exchange, so the token endpoint must not have been called at all.
  EXPECT_TRUE(received("/idp/token").empty());
}

TEST_F(OAuthFlowTest, EndpointWithAQueryKeepsIt) {
  provider({});
  const json started = start(custom_payload({{"auth_url", peer_->https_url("/idp/authorize?tenant=t1")}}));
  ASSERT_TRUE(started.is_object());
  const std::string auth_url = started["auth_url"];
  // The endpoint already has a query, so the flow's own parameters are joined with "&". A second
  // "?" would become part of the tenant value.
  EXPECT_TRUE(auth_url.starts_with(peer_->https_url("/idp/authorize?tenant=t1&response_type=code&client_id=cid&")))
      << auth_url;
  auto page = open_in_browser(auth_url);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(settle(started["state"]), R"({"access_token":"at","expires_at":null,"refresh_token":null,"status":"complete"})");
}

TEST_F(OAuthFlowTest, StrayAndSilentConnectionsDoNotDecideTheFlow) {
  // Set before the start, since a flow reads its limits when it begins. It must stay well below
  // the 20 s that read_to_end waits for the close.
  set_limits([](runtime::Durations& d) { d.oauth_callback_read = 300ms; });
  provider({});
  const json started = start(custom_payload());
  ASSERT_TRUE(started.is_object());
  const std::string state = started["state"];
  const std::uint16_t port = listener_port(started["auth_url"].get<std::string>());

  // A connection that sends nothing is closed without an answer once its
  // read limit has passed; the flow goes on waiting.
  RawConnection silent(port);
  ASSERT_TRUE(silent.connected());
  // An empty string means closed without a byte. Had the connection stayed open, read_to_end would
  // return nullopt, which does not compare equal.
  EXPECT_EQ(silent.read_to_end(), std::string());
  EXPECT_EQ(call("oauth_complete", {{"stateToken", state}}), R"({"status":"pending"})");

  // Requests without this flow's state get 404.
  const std::string strays[] = {
      "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /callback?code=x&state=st_AAAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\n\r\n",
      "GET /callback?code=x HTTP/1.1\r\n\r\n",
      "GET /callback?error=access_denied HTTP/1.1\r\n\r\n",
      "\r\n",
  };
  // Each request has its own connection, because the listener closes after answering. The error
  // without a state matters most: it must not be able to end somebody's sign-in.
  for (const std::string& request : strays) {
    RawConnection stray(port);
    ASSERT_TRUE(stray.send(request));
    auto answer = stray.read_to_end();
    ASSERT_TRUE(answer) << request;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 404 Not Found\r\n")) << request;
  }
  EXPECT_EQ(call("oauth_complete", {{"stateToken", state}}), R"({"status":"pending"})");

  // A silent connection that is still open does not hold back the callback.
  RawConnection held(port);
  ASSERT_TRUE(held.connected());
  auto page = open_in_browser(started["auth_url"]);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_NE(page->body.find("Sign-in complete"), std::string::npos);
  EXPECT_EQ(settle(state), R"({"access_token":"at","expires_at":null,"refresh_token":null,"status":"complete"})");
  EXPECT_EQ(held.read_to_end(), std::string());
}

TEST_F(OAuthFlowTest, RequestLineArrivingInPieces) {
  provider({});
  const json started = start(custom_payload());
  ASSERT_TRUE(started.is_object());
  const std::string state = started["state"];
  RawConnection browser(listener_port(started["auth_url"].get<std::string>()));
  ASSERT_TRUE(browser.connected());
  // Until the line feed arrives nothing is answered.
  ASSERT_TRUE(browser.send("GET /callback?co"));
  // readable_within also reports the end of the stream, so false shows both that no answer came
  // and that the connection was kept open.
  EXPECT_FALSE(browser.readable_within(150ms));
  ASSERT_TRUE(browser.send("de=pieces&sta"));
  EXPECT_FALSE(browser.readable_within(150ms));
  // The carriage return alone does not complete the line; the line feed follows in the next piece.
  ASSERT_TRUE(browser.send("te=" + state + " HTTP/1.1\r"));
  EXPECT_FALSE(browser.readable_within(150ms));
  ASSERT_TRUE(browser.send("\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = browser.read_to_end();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("Sign-in complete"), std::string::npos);
  // The code the provider never issued reached the exchange whole.
  EXPECT_EQ(settle(state),
            R"(ERR:token exchange 400 Bad Request: {"error": "invalid_grant", "error_description": "unknown or used code"})");
  auto exchanges = received("/idp/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_NE(exchanges[0].body.find("&code=pieces&"), std::string::npos);
}

TEST_F(OAuthFlowTest, NoCallbackWithinTheSignInWait) {
  // No provider is set up, as nothing ever opens the address. The error is a fixed text and names
  // five minutes even with this short limit.
  set_limits([](runtime::Durations& d) { d.oauth_signin = 300ms; });
  const json started = start(custom_payload());
  ASSERT_TRUE(started.is_object());
  const std::string state = started["state"];
  EXPECT_EQ(settle(state), "ERR:OAuth flow timed out (5 minutes)");
  EXPECT_EQ(call("oauth_complete", {{"stateToken", state}}), "ERR:unknown state token '" + state + "'");
  RawConnection late(listener_port(started["auth_url"].get<std::string>()));
  EXPECT_FALSE(late.connected());
}

TEST_F(OAuthFlowTest, StartRefusalsAndPresets) {
  // A payload that is not an object is treated like an empty one. Preset names are case-sensitive,
  // and a preset that is not a string counts as absent, so the number 1 leads to the missing
  // auth_url. The client id is checked after the addresses.
  const std::pair<json, std::string> refusals[] = {
      {nullptr, "ERR:missing auth_url"},
      {json::array({"google"}), "ERR:missing auth_url"},
      {"google", "ERR:missing auth_url"},
      {{{"preset", "Google"}, {"client_id", "c"}}, "ERR:unknown provider preset 'Google'"},
      {{{"preset", 1}, {"client_id", "c"}}, "ERR:missing auth_url"},
      {{{"auth_url", "a"}, {"token_url", "t"}}, "ERR:missing client_id"},
  };
  for (const auto& [payload, error] : refusals) EXPECT_EQ(call("oauth_start", {{"payload", payload}}), error) << payload;
  // A missing payload key is refused before the command runs, unlike a null payload, which reaches
  // the command's own checks.
  EXPECT_EQ(call("oauth_start", json::object()),
            "ERR:invalid args `payload` for command `oauth_start`: command oauth_start missing required key payload");
  EXPECT_EQ(call("oauth_complete", {{"stateToken", "st_never"}}), "ERR:unknown state token 'st_never'");

  // A preset flow against the real provider is only started here; a
  // callback with its state and an error ends it.
  const json started = start({{"preset", "microsoft"}, {"client_id", "c id"}});
  ASSERT_TRUE(started.is_object());
  const std::string auth_url = started["auth_url"];
  const std::string port = std::to_string(listener_port(auth_url));
  // State and challenge differ from run to run and are taken from the reply; everything else,
  // including the order, is compared exactly.
  EXPECT_EQ(auth_url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?response_type=code&client_id=c%20id"
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fcallback"
                      "&scope=Calendars.ReadWrite%20Contacts.ReadWrite%20offline_access&state=" +
                      started["state"].get<std::string>() + "&code_challenge=" + query_param(auth_url, "code_challenge") +
                      "&code_challenge_method=S256&access_type=offline&prompt=consent");
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs
  // 43.
  EXPECT_EQ(query_param(auth_url, "code_challenge").size(), 43u);
  RawConnection browser(listener_port(auth_url));
  ASSERT_TRUE(browser.send("GET /callback?error=test_over&state=" + started["state"].get<std::string>() + " HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(browser.read_to_end());
  EXPECT_EQ(settle(started["state"]), "ERR:OAuth provider returned error: test_over");
}

}  // namespace
}  // namespace velto::test
