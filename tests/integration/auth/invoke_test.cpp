// Sign-in and refresh through velto-invoke, exactly as the page calls them,
// against the imitation provider (the child trusts the fixtures' CA through
// the SSL_CERT_FILE this process sets).
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "integration/auth/oauth_test_support.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "support/http_peer.hpp"
#include "support/poll.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

TEST(OAuthInvoke, SignInThenRefresh) {
  // There is no fixture here to do this. It serves the browser, which runs in this process, while
  // the flow and its listener live in the child.
  http::global_init();
  auto facts = http_peer_facts();
  ASSERT_TRUE(facts) << facts.error().message;
  HttpPeer peer(*facts, "oauth-invoke");
  // The token answers are used in order: the first for the code exchange, the second for the
  // refresh. RT1 is registered up front so that the provider accepts it when the refresh presents
  // it.
  ASSERT_TRUE(peer.oauth_provider("/idp", {{"client_id", "desk"},
                                          {"client_secret", "pw"},
                                          {"refresh_tokens", {"RT1"}},
                                          {"token",
                                           {{{"body", R"({"access_token":"AT1","refresh_token":"RT1","expires_in":3600})"}},
                                            {{"body", R"({"access_token":"AT2"})"}}}}}));
  // Declared before the driver and so destroyed after it: the home directory outlasts the program
  // that uses it.
  TempHome home;
  InvokeDriver driver(VELTO_INVOKE_PROGRAM, home);
  ASSERT_TRUE(driver.started());

  const json payload = {{"auth_url", peer.https_url("/idp/authorize")},
                        {"token_url", peer.https_url("/idp/token")},
                        {"client_id", "desk"},
                        {"client_secret", "pw"},
                        {"scopes", {"calendar"}}};
  auto started = driver.call("oauth_start", {{"payload", payload}});
  // Two separate failures: no reply at all, and a reply that carries an error. The first must be
  // ruled out before the reply is read.
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->ok) << started->err;
  const json flow = json::parse(started->ok_text);
  const std::string state = flow["state"];

  auto page = open_in_browser(flow["auth_url"]);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_NE(page->body.find("Sign-in complete"), std::string::npos);

  // The page polls until the flow has its tokens.
  auto polled = poll_until([&] { return driver.call("oauth_complete", {{"stateToken", state}}); },
                           [](const auto& reply) {
                             // A lost reply or an error also ends the polling, so a failure shows
                             // at once and not after 30 s.
                             return !reply || !reply->ok || reply->ok_text != R"({"status":"pending"})";
                           },
                           std::chrono::seconds(30));
  ASSERT_TRUE(polled);
  ASSERT_TRUE(polled->ok) << polled->err;
  const std::string done = polled->ok_text;
  const json tokens = json::parse(done);
  EXPECT_EQ(tokens["status"], "complete");
  EXPECT_EQ(tokens["access_token"], "AT1");
  EXPECT_EQ(tokens["refresh_token"], "RT1");
  EXPECT_TRUE(tokens["expires_at"].is_number_unsigned());

  auto gone = driver.call("oauth_complete", {{"stateToken", state}});
  ASSERT_TRUE(gone);
  // The bare error text; the "ERR:" in the dispatcher tests is added by their own helper.
  EXPECT_EQ(gone->err, "unknown state token '" + state + "'");

  // The refresh depends on no flow, as that one is already gone; all it needs is in the payload.
  auto refreshed = driver.call("oauth_refresh", {{"payload", {{"token_url", peer.https_url("/idp/token")},
                                                              {"client_id", "desk"},
                                                              {"client_secret", "pw"},
                                                              {"refresh_token", "RT1"}}}});
  ASSERT_TRUE(refreshed);
  ASSERT_TRUE(refreshed->ok) << refreshed->err;
  // The second token answer names no refresh token, so the one that was sent is returned and the
  // page can go on using it. Without expires_in the expiry is null.
  EXPECT_EQ(refreshed->ok_text, R"({"access_token":"AT2","expires_at":null,"refresh_token":"RT1"})");

  auto refused = driver.call("oauth_refresh", {{"payload", nullptr}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->err, "missing token_url");

  // The end of its input is what lets the program finish, so this has to come before the wait.
  driver.close_input();
  EXPECT_EQ(driver.wait_exit(), 0);
}

}  // namespace
}  // namespace velto::test
