// What oauth_start makes before it opens a socket: the provider settings,
// the flow tokens, the code challenge and the authorisation address.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/flow.hpp"

namespace velto::auth {
namespace {

using nlohmann::json;

// Order matters here: the vectors are compared element by element, and the address test below
// expects the scopes joined in this order.
const std::vector<std::string> kGoogleScopes = {"https://www.googleapis.com/auth/calendar",
                                                "https://www.googleapis.com/auth/carddav", "openid", "email"};
const std::vector<std::string> kMicrosoftScopes = {"Calendars.ReadWrite", "Contacts.ReadWrite", "offline_access"};

// The expected settings stand in the order authorisation address, token address, client id,
// scopes, secret. With a known preset the addresses come from the preset, so the payload's
// auth_url is ignored. Scopes are filtered to their text elements first: [1, "a", null] becomes
// ["a"], while [1, 2] and [] leave nothing and so keep the preset's list. A custom provider has no
// list to fall back on and ends up with no scopes.
TEST(ProviderSettings, PresetsAndCustomProviders) {
  struct Case {
    const char* name;
    // A braced list whose elements are all pairs starting with a text becomes a JSON object, any
    // other list an array. An empty pair of braces would be null, which is why the empty scopes
    // row spells out json::array().
    json payload;
    OAuthProviderConfig config;
  } cases[] = {
      {"google", {{"preset", "google"}, {"client_id", "cid"}, {"auth_url", "ignored"}},
       {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token", "cid", kGoogleScopes,
        std::nullopt}},
      {"microsoft with a secret", {{"preset", "microsoft"}, {"client_id", "cid"}, {"client_secret", "s"}},
       {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
        "https://login.microsoftonline.com/common/oauth2/v2.0/token", "cid", kMicrosoftScopes, "s"}},
      {"preset scopes replaced by the text elements",
       {{"preset", "google"}, {"client_id", "cid"}, {"scopes", {1, "a", nullptr}}},
       {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token", "cid", {"a"},
        std::nullopt}},
      {"empty scopes keep the preset's", {{"preset", "microsoft"}, {"client_id", "c"}, {"scopes", json::array()}},
       {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
        "https://login.microsoftonline.com/common/oauth2/v2.0/token", "c", kMicrosoftScopes, std::nullopt}},
      {"numbers only keep the preset's", {{"preset", "google"}, {"client_id", "c"}, {"scopes", {1, 2}}},
       {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token", "c", kGoogleScopes,
        std::nullopt}},
      {"custom", {{"auth_url", "https://idp/a"}, {"token_url", "https://idp/t"}, {"client_id", "c"}, {"scopes", {"x", "y"}}},
       {"https://idp/a", "https://idp/t", "c", {"x", "y"}, std::nullopt}},
      {"custom without scopes, empty texts pass", {{"auth_url", ""}, {"token_url", ""}, {"client_id", ""}},
       {"", "", "", {}, std::nullopt}},
      {"a preset that is not a text means custom",
       {{"preset", 1}, {"auth_url", "a"}, {"token_url", "t"}, {"client_id", "c"}, {"scopes", "x"}},
       {"a", "t", "c", {}, std::nullopt}},
      {"an empty or non-text secret is none",
       {{"auth_url", "a"}, {"token_url", "t"}, {"client_id", "c"}, {"client_secret", ""}},
       {"a", "t", "c", {}, std::nullopt}},
      {"a number secret is none", {{"auth_url", "a"}, {"token_url", "t"}, {"client_id", "c"}, {"client_secret", 5}},
       {"a", "t", "c", {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto config = provider_from_payload(c.payload);
    // The settings may be read only on success, so a refusal has to end the test here, with its
    // message shown.
    ASSERT_TRUE(config) << c.name << ": " << config.error().message;
    EXPECT_EQ(*config, c.config) << c.name;
  }
}

// The rows fix the order of the checks, since a payload with several gaps names just the first:
// auth_url, then token_url, then client_id. An unknown preset is refused before the client id is
// looked at, and preset names are case-sensitive. A payload that is not an object reads like one
// without members, so it lacks auth_url.
TEST(ProviderSettings, Refusals) {
  struct Case {
    json payload;
    const char* error;
  } cases[] = {
      {{{"preset", "Google"}, {"client_id", "c"}}, "unknown provider preset 'Google'"},
      {{{"preset", ""}}, "unknown provider preset ''"},
      {{{"preset", 1}, {"client_id", "c"}}, "missing auth_url"},
      {{{"preset", "google"}}, "missing client_id"},
      {{{"preset", "google"}, {"client_id", 7}}, "missing client_id"},
      {{{"token_url", "t"}, {"client_id", "c"}}, "missing auth_url"},
      {{{"auth_url", "a"}, {"client_id", "c"}}, "missing token_url"},
      {{{"auth_url", "a"}, {"token_url", nullptr}}, "missing token_url"},
      {{{"auth_url", "a"}, {"token_url", "t"}}, "missing client_id"},
      {json(nullptr), "missing auth_url"},
      {json::array({"google"}), "missing auth_url"},
      {json("google"), "missing auth_url"},
      {json(3), "missing auth_url"},
  };
  for (const auto& c : cases) {
    auto config = provider_from_payload(c.payload);
    ASSERT_FALSE(config) << c.payload.dump();
    // The texts are compared whole, so rewording a refusal means changing these rows too.
    EXPECT_EQ(config.error().message, c.error) << c.payload.dump();
  }
}

// The requested size includes the prefix: 24 leaves 21 drawn characters after "st_" and 64 leaves
// 61 after "vf_". That makes 82 draws a round and 32,800 over 400 rounds, about 512 for each of
// the 64 characters. With an even draw the chance of missing one is negligible, so the test does
// not fail by luck.
TEST(FlowValues, TokensHaveTheirFormAndUseTheWholeAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> states;
  std::map<char, int> seen;
  for (int i = 0; i < 400; ++i) {
    auto state = random_flow_token("st_", 24);
    auto verifier = random_flow_token("vf_", 64);
    // Either token can come back as a failure, so both are checked before they are dereferenced.
    ASSERT_TRUE(state && verifier);
    ASSERT_EQ(state->size(), 24u);
    ASSERT_EQ(verifier->size(), 64u);
    ASSERT_TRUE(state->starts_with("st_") && verifier->starts_with("vf_"));
    // The prefixes are cut off first; otherwise their fixed letters would count as drawn
    // characters and could hide a gap in the mapping.
    for (char c : state->substr(3) + verifier->substr(3)) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << c;
      ++seen[c];
    }
    states.insert(*state);
  }
  // 21 characters of six bits each are 126 random bits, so a repeat among 400 states points to a
  // broken generator.
  EXPECT_EQ(states.size(), 400u);
  // 32,800 draws: a character never drawn would mean a skewed mapping.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(FlowValues, CodeChallengeIsS256) {
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A verifier of the length used for the flow. SHA-256 gives 32 bytes, and 256 bits at six per
  // character need 43 characters without padding, whatever the verifier's length.
  EXPECT_EQ(code_challenge_s256("vf_" + std::string(61, 'A')).size(), 43u);
}

// Letters, digits and the four marks - . _ ~ pass unchanged; everything else is written byte by
// byte with upper-case hex. A space becomes %20 rather than a plus, é gives two escapes for its
// two UTF-8 bytes, and a percent sign is encoded again, so text must not be passed through twice.
TEST(FlowValues, PercentEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b:c/d?e&f=g+h%i"), "a%20b%3Ac%2Fd%3Fe%26f%3Dg%2Bh%25i");
  EXPECT_EQ(percent_encode("\xc3\xa9\x01\x7f"), "%C3%A9%01%7F");
  EXPECT_EQ(percent_encode("http://127.0.0.1:4711/callback"), "http%3A%2F%2F127.0.0.1%3A4711%2Fcallback");
}

TEST(AuthorizationAddress, GooglePresetAndEndpointsWithAQuery) {
  auto google = provider_from_payload({{"preset", "google"}, {"client_id", "my id.apps"}});
  ASSERT_TRUE(google);
  // The whole address is compared, so the order of the parameters is fixed as well. Scopes are
  // joined with a space before encoding, hence the %20 between them.
  EXPECT_EQ(authorization_address(*google, "http://127.0.0.1:4711/callback", "st_X", "CH"),
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=my%20id.apps"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcarddav"
            "%20openid%20email&state=st_X&code_challenge=CH&code_challenge_method=S256&access_type=offline"
            "&prompt=consent");

  // An endpoint that already has a query gets its parameters after & instead of a second ?, and
  // its own %20 is left alone rather than turned into %2520. An empty scope list still sends
  // "scope=".
  OAuthProviderConfig custom{"https://idp.example/authorize?tenant=a%20b", "t", "c", {}, std::nullopt};
  EXPECT_EQ(authorization_address(custom, "r", "s", "h"),
            "https://idp.example/authorize?tenant=a%20b&response_type=code&client_id=c&redirect_uri=r&scope=&state=s"
            "&code_challenge=h&code_challenge_method=S256&access_type=offline&prompt=consent");
}

}  // namespace
}  // namespace velto::auth
