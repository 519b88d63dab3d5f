// Token requests as the page (oauth_refresh) and the sign-in flow send them,
// against scripted token endpoints and the imitation provider: the form,
// how each kind of reply is read, and the error texts.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/token_requests.hpp"
#include "base/base64.hpp"
#include "integration/auth/flow_fixture.hpp"
#include "integration/http/runtime_call.hpp"

namespace velto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives token refresh and code exchange end to end. A test scripts an endpoint on the peer, sends
// the request through the page's oauth_refresh call or by running the auth coroutine on the
// runtime, and then compares the returned text or the requests the peer logged. Page calls give
// back one string, either the token JSON or a text starting with ERR:, while direct calls give a
// Result. A route has to be set before the call that uses it, because the peer answers from its
// script.
class TokenRequestTest : public OAuthPeerTest {
 protected:
  // Holds just the three required fields. client_secret is left out, so tests about the secret add
  // it to the returned object themselves.
  json refresh_payload(std::string_view path) {
    return {{"token_url", peer_->https_url(path)}, {"client_id", "cid"}, {"refresh_token", "RT"}};
  }
  // ASSERT_TRUE leaves this helper, not the test that called it: after a failed route the test is
  // marked failed but still runs on.
  void route(std::string_view path, json responses) {
    auto ok = peer_->route(path, responses);
    ASSERT_TRUE(ok) << ok.error().message;
  }
};

TEST_F(TokenRequestTest, RepliesAsTheRefreshReadsThem) {
  // The opening tag and the 193 x make 199 bytes, so the two bytes of é are number 200 and 201. A
  // plain cut at 200 would split the character; the expected text therefore stops after the last x
  // and adds the ellipsis.
  const std::string html = "<html>" + std::string(193, 'x') + "\xc3\xa9" + std::string(49, 'y');  // é over byte 200
  // More than 1000 bytes, to show that a status failure quotes the body in full, whereas the parse
  // failure of the HTML case shortens it.
  const std::string long_body = R"({"error":"invalid_grant","error_description":")" + std::string(1000, 'd') + "\"}";
  // reply is the complete text the page gets. Comparing it whole also pins the key order, the null
  // for an unknown expiry and the masking of tokens inside quoted bodies.
  struct Case {
    const char* name;
    json response;
    std::string reply;
  } cases[] = {
      {"only an access token keeps the refresh token sent", {{"body", R"({"access_token":"A"})"}},
       R"({"access_token":"A","expires_at":null,"refresh_token":"RT"})"},
      {"a new refresh token", {{"body", R"({"access_token":"A","refresh_token":"R2","expires_in":null})"}},
       R"({"access_token":"A","expires_at":null,"refresh_token":"R2"})"},
      {"201 reads like 200", {{"status", 201}, {"body", R"({"refresh_token":"R3","access_token":"A3"})"}},
       R"({"access_token":"A3","expires_at":null,"refresh_token":"R3"})"},
      {"the body's charset decides",
       {{"headers", {{"Content-Type", "application/json; charset=iso-8859-1"}}},
        {"body_b64", base64::encode("{\"access_token\":\"caf\xe9\"}")}},
       "{\"access_token\":\"caf\xc3\xa9\",\"expires_at\":null,\"refresh_token\":\"RT\"}"},
      {"400 with a long body gives the whole body", {{"status", 400}, {"body", long_body}},
       "ERR:refresh 400 Bad Request: " + long_body},
      {"tokens in a refused reply are masked", {{"status", 500}, {"body", "error=x&refresh_token=leaked&id_token=l2"}},
       "ERR:refresh 500 Internal Server Error: error=x&refresh_token=***&id_token=***"},
      {"a status without a standard phrase", {{"status", 599}, {"body", "busy"}}, "ERR:refresh 599: busy"},
      {"a redirect is a status failure", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
       "ERR:refresh 302 Found: "},
      {"empty 200", {{"body", ""}}, "ERR:parse token JSON: EOF while parsing a value at line 1 column 0 (body: )"},
      {"250 bytes of HTML", {{"body", html}},
       "ERR:parse token JSON: syntax error: invalid literal at line 1 column 1 (body: <html>" + std::string(193, 'x') +
           "\u2026)"},
      {"trailing characters", {{"body", "{\"access_token\":\"A\"}\n;"}},
       "ERR:parse token JSON: trailing characters at line 2 column 1 (body: {\"access_token\":\"***\"}\n;)"},
      {"a duplicate member", {{"body", R"({"access_token":"A","expires_in":1,"expires_in":2})"}},
       R"(ERR:parse token JSON: duplicate field `expires_in` at line 1 column 47 (body: {"access_token":"***","expires_in":1,"expires_in":2}))"},
      {"expires_in as text beside the tokens", {{"body", R"({"access_token":"A","refresh_token":"R","expires_in":"60"})"}},
       R"(ERR:parse token JSON: invalid type: string "60", expected u64 at line 1 column 57 (body: {"access_token":"***","refresh_token":"***","expires_in":"60"}))"},
      {"a number where a text belongs", {{"body", R"({"access_token":5})"}},
       R"(ERR:parse token JSON: invalid type: integer `5`, expected a string at line 1 column 17 (body: {"access_token":***}))"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A path per case (/token0, /token1 and so on) keeps the scripted reply of one case from
    // answering another.
    const std::string path = "/token" + std::to_string(i++);
    route(path, json::array({c.response}));
    EXPECT_EQ(call("oauth_refresh", {{"payload", refresh_payload(path)}}), c.reply) << c.name;
  }
  // The 302 case points to this path. Following it would post the refresh token to a place the
  // payload did not name.
  EXPECT_TRUE(received("/elsewhere").empty());
}

TEST_F(TokenRequestTest, ExpiryIsCountedFromNow) {
  route("/token", json::array({{{"body", R"({"access_token":"A","expires_in":3600})"}}}));
  // The clock may tick during the call, so the expiry is checked against a range: with before =
  // 1000 and after = 1001, both 4600 and 4601 pass.
  const std::uint64_t before = auth::now_unix_seconds();
  const json reply = json::parse(call("oauth_refresh", {{"payload", refresh_payload("/token")}}));
  const std::uint64_t after = auth::now_unix_seconds();
  EXPECT_GE(reply["expires_at"].get<std::uint64_t>(), before + 3600);
  EXPECT_LE(reply["expires_at"].get<std::uint64_t>(), after + 3600);
  // Keys in this order: expires_at between the two tokens.
  EXPECT_EQ(reply.dump(), R"({"access_token":"A","expires_at":)" + reply["expires_at"].dump() + R"(,"refresh_token":"RT"})");
}

TEST_F(TokenRequestTest, FormFieldsInOrder) {
  route("/token", json::array({{{"body", R"({"access_token":"A"})"}}}));
  json with_secret = refresh_payload("/token");
  // Covers the form encoding: the space becomes +, the plus %2B, the slash %2F and é its two UTF-8
  // bytes, %C3%A9.
  with_secret["refresh_token"] = "r t+/\u00e9";
  // Left unescaped, & and = would end the field or start a new one; they are expected as %26 and
  // %3D.
  with_secret["client_secret"] = "s&=";
  json empty_secret = refresh_payload("/token");
  // From the page, an empty secret counts as none, so the second request has no client_secret
  // field.
  empty_secret["client_secret"] = "";
  json number_secret = refresh_payload("/token");
  // A secret that is not text is dropped as well, and the refresh still goes out without it.
  number_secret["client_secret"] = 5;
  // The order of this list fixes the indexes used on the log below; the direct call comes fourth.
  for (const json& payload : {with_secret, empty_secret, number_secret}) {
    const std::string reply = call("oauth_refresh", {{"payload", payload}});
    EXPECT_FALSE(reply.starts_with("ERR:")) << reply;
  }
  // Called directly, a secret that is given but empty is sent as an empty field.
  auto direct = run_on_runtime(auth::refresh_oauth_token(peer_->https_url("/token"), "cid", std::string(), "RT"));
  // Two layers: the outer value says the coroutine finished on the runtime, the inner one that the
  // refresh itself succeeded.
  ASSERT_TRUE(direct && *direct);

  auto got = received("/token");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].body, "grant_type=refresh_token&refresh_token=r+t%2B%2F%C3%A9&client_id=cid&client_secret=s%26%3D");
  EXPECT_EQ(got[1].body, "grant_type=refresh_token&refresh_token=RT&client_id=cid");
  EXPECT_EQ(got[2].body, "grant_type=refresh_token&refresh_token=RT&client_id=cid");
  EXPECT_EQ(got[3].body, "grant_type=refresh_token&refresh_token=RT&client_id=cid&client_secret=");
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(*r.header("Content-Type"), "application/x-www-form-urlencoded");
    // The client is identified in the form alone, even when a secret is given; no Basic header is
    // added.
    EXPECT_EQ(r.header("Authorization"), nullptr);
  }
}

TEST_F(TokenRequestTest, PayloadRefusalsSendNothing) {
  // Fields are checked in the order token_url, client_id, refresh_token, and the first bad one is
  // named. A payload that is no object, or a field that is null or a number, is reported as
  // missing, not as a type error.
  const std::pair<json, const char*> cases[] = {
      {nullptr, "ERR:missing token_url"},
      {json::array({1, 2}), "ERR:missing token_url"},
      {"https://x/token", "ERR:missing token_url"},
      {{{"token_url", 1}, {"client_id", "c"}, {"refresh_token", "r"}}, "ERR:missing token_url"},
      {{{"token_url", peer_->https_url("/token")}, {"refresh_token", "r"}}, "ERR:missing client_id"},
      {{{"token_url", peer_->https_url("/token")}, {"client_id", "c"}, {"client_secret", "s"}}, "ERR:missing refresh_token"},
      {{{"token_url", peer_->https_url("/token")}, {"client_id", "c"}, {"refresh_token", nullptr}}, "ERR:missing refresh_token"},
  };
  for (const auto& [payload, error] : cases) EXPECT_EQ(call("oauth_refresh", {{"payload", payload}}), error) << payload;
  // The last three payloads carry the peer's own address, so a request sent despite the refusal
  // would have gone to this path.
  EXPECT_TRUE(received("/token").empty());
}

TEST_F(TokenRequestTest, RefreshAgainstTheProvider) {
  // The scripted token reply has no refresh_token, which is why the result below must still carry
  // the RT that was sent.
  provider({{"client_secret", "s"}, {"refresh_tokens", {"RT"}},
            {"token", {{{"body", R"({"access_token":"fresh","expires_in":60})"}}}}});
  json payload = {{"token_url", peer_->https_url("/idp/token")}, {"client_id", "cid"}, {"client_secret", "s"},
                  {"refresh_token", "RT"}};
  const json fresh = json::parse(call("oauth_refresh", {{"payload", payload}}));
  EXPECT_EQ(fresh["access_token"], "fresh");
  EXPECT_EQ(fresh["refresh_token"], "RT");
  // This token is not in the provider's list, so the provider refuses it; its JSON body is passed
  // on as received, spaces included.
  payload["refresh_token"] = "revoked";
  EXPECT_EQ(call("oauth_refresh", {{"payload", payload}}),
            R"(ERR:refresh 400 Bad Request: {"error": "invalid_grant", "error_description": "unknown refresh_token"})");
}

TEST_F(TokenRequestTest, EndpointThatNeverAnswersIsCutByTheLimit) {
  // Shortens the limit for the whole token request, so that the stalls below end after 300 ms.
  set_limits([](runtime::Durations& d) { d.oauth_token_request = 300ms; });
  route("/stall", json::array({{{"stall", "head"}}}));
  EXPECT_EQ(call("oauth_refresh", {{"payload", refresh_payload("/stall")}}),
            "ERR:refresh POST: error sending request for url (" + peer_->https_url("/stall") + ")");
  // The code exchange obeys the same limit, but its errors begin with "token POST" where the
  // refresh has "refresh POST".
  auto exchange = run_on_runtime(auth::exchange_authorization_code(peer_->https_url("/stall"), "cid", std::nullopt,
                                                                   "code", "http://127.0.0.1:1/callback", "vf_x"));
  ASSERT_TRUE(exchange);
  ASSERT_FALSE(*exchange);
  EXPECT_EQ(exchange->error().message, "token POST: error sending request for url (" + peer_->https_url("/stall") + ")");
  // A body that stalls after the head is cut the same way.
  route("/stall-body", json::array({{{"body", R"({"access_token":"A"})"}, {"stall_after", 5}}}));
  // Here the head has already arrived, so the text speaks of the body and not of sending the
  // request.
  EXPECT_EQ(call("oauth_refresh", {{"payload", refresh_payload("/stall-body")}}),
            "ERR:refresh POST: request or response body error for url (" + peer_->https_url("/stall-body") + ")");
}

}  // namespace
}  // namespace velto::test
