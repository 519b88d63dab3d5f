// The proxy and web-session commands through velto-invoke, exactly as the page
// calls them, against the scripted peer (the child trusts the fixtures' CA
// through the SSL_CERT_FILE this process sets).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "support/http_peer.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

// Pairs stay arrays, so the header order is kept; a JSON object would sort the names.
json hdrs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (const auto& [n, v] : pairs) out.push_back(json::array({n, v}));
  return out;
}

// One child process answers all four calls in turn, so a failed call must leave it able to serve
// the next. The commands reach the peer over HTTPS here.
TEST(GroupwareInvoke, ProxyAndLoginAnswerThePage) {
  auto facts = http_peer_facts();
  ASSERT_TRUE(facts) << facts.error().message;
  HttpPeer peer(*facts, "invoke");
  ASSERT_TRUE(peer.route("/api", json::array({{{"status", 201},
                                               {"headers", hdrs({{"Content-Type", "text/xml; charset=utf-8"}})},
                                               {"body", "<r>\u00e9</r>"}}})));
  ASSERT_TRUE(peer.route("/web/", json::array({{{"status", 302}, {"headers", hdrs({{"Location", "/web/Session/77-x/frames"}})}}})));
  TempHome home;
  // Declared after the home directory, so the driver is destroyed before it.
  InvokeDriver driver(VELTO_INVOKE_PROGRAM, home);
  ASSERT_TRUE(driver.started());

  auto status = driver.call("proxy_fetch_status", {{"url", peer.https_url("/api")},
                                                   {"method", "post"},
                                                   {"body", "<q/>"},
                                                   {"contentType", "text/xml"},
                                                   {"cookie", "s=1"}});
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->ok) << status->err;
  // The reply is compared as raw JSON text: é stays UTF-8 and is not escaped.
  EXPECT_EQ(status->ok_text, "{\"body\":\"<r>\u00e9</r>\",\"status\":201}");

  auto sid = driver.call("jov_http_login_sid", {{"baseUrl", peer.https_url("/web")}, {"username", "me"}, {"password", "pw"}});
  ASSERT_TRUE(sid);
  ASSERT_TRUE(sid->ok) << sid->err;
  // A string result keeps its JSON quotes; 77-x is the segment between "/Session/" and "/frames".
  EXPECT_EQ(sid->ok_text, "\"77-x\"");

  // /api is routed and answers under the other address, so this error comes from the connection
  // and not from the path.
  auto wrong_host = driver.call("proxy_fetch_base64", {{"url", peer.other_https_url("/api")}});
  ASSERT_TRUE(wrong_host);
  EXPECT_EQ(wrong_host->err, "error sending request for url (" + peer.other_https_url("/api") + ")");

  // proxy_fetch requires a method, while the Base64 call above was accepted without one.
  auto missing = driver.call("proxy_fetch", {{"url", peer.https_url("/api")}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->err,
            "invalid args `method` for command `proxy_fetch`: command proxy_fetch missing required key method");

  // Closing the input lets the child finish, so it has to come before the wait for its exit code.
  driver.close_input();
  EXPECT_EQ(driver.wait_exit(), 0);
}

}  // namespace
}  // namespace velto::test
