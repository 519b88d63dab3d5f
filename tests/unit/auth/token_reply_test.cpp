// Reading a token endpoint's reply: the grant, the expiry, and the parse
// error with its redacted, cut body.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/token_requests.hpp"

namespace velto::auth {
namespace {

// The current time is passed in, so expiries can be checked exactly: a lifetime of 3600 gives
// 1,700,003,600.
constexpr std::uint64_t kNow = 1'700'000'000;

// The grant lists the access token, the refresh token and the expiry, which is a point in time in
// seconds and not the lifetime from the reply.
struct GrantCase {
  const char* name;
  std::string body;
  TokenGrant grant;
};

TEST(ReadTokenReply, Grants) {
  const GrantCase cases[] = {
      {"access token only", R"({"access_token":"at"})", {"at", std::nullopt, std::nullopt}},
      {"all three", R"({"access_token":"at","refresh_token":"rt","expires_in":3600})", {"at", "rt", kNow + 3600}},
      {"nulls mean none", R"({"access_token":"at","refresh_token":null,"expires_in":null})",
       {"at", std::nullopt, std::nullopt}},
      {"other members ignored, whatever they hold",
       R"({"token_type":"Bearer","scope":["a",{"b":1}],"id_token":{"x":[1,2]},"access_token":"at","expires_in":0})",
       {"at", std::nullopt, kNow}},
      {"white space around", " \t\r\n{ \"access_token\" : \"at\" }\n\n ", {"at", std::nullopt, std::nullopt}},
      {"escapes and non-ASCII", R"({"access_token":"a\"b\u00e9\ud83d\ude00"})",
       {"a\"b\xc3\xa9\xf0\x9f\x98\x80", std::nullopt, std::nullopt}},
      {"lifetime past the end of the clock saturates",
       R"({"access_token":"at","expires_in":18446744073709551615})",
       {"at", std::nullopt, std::numeric_limits<std::uint64_t>::max()}},
  };
  for (const GrantCase& c : cases) {
    auto grant = read_token_reply(c.body, kNow);
    // Stops before the dereference below, which is valid only for a successful reply.
    ASSERT_TRUE(grant) << c.name << ": " << grant.error().message;
    EXPECT_EQ(*grant, c.grant) << c.name;
  }
}

// The error is the full message: the reason, the position and the quoted body.
struct FailureCase {
  const char* name;
  std::string body;
  std::string error;
};

// Positions count bytes of the body as received, before masking: {"refresh_token":"rt"} ends at
// column 22, though its masked form is 23 bytes long. A missing field is noticed only at the
// closing brace, a duplicate already at the end of the second key (column 34), and a wrong value
// at its last character. Only token members are masked, so a bad expires_in remains readable in
// both the reason and the body.
TEST(ReadTokenReply, ParseErrorsNameTheReasonAndQuoteTheRedactedBody) {
  const FailureCase cases[] = {
      {"empty body", "", "parse token JSON: EOF while parsing a value at line 1 column 0 (body: )"},
      {"missing access token", R"({"refresh_token":"rt"})",
       R"(parse token JSON: missing field `access_token` at line 1 column 22 (body: {"refresh_token":"***"}))"},
      {"duplicate access token", R"({"access_token":"a","access_token":"b"})",
       R"(parse token JSON: duplicate field `access_token` at line 1 column 34 (body: {"access_token":"***","access_token":"***"}))"},
      {"expires_in with a fraction", R"({"access_token":"at","expires_in":3600.0})",
       R"(parse token JSON: invalid type: floating point `3600.0`, expected u64 at line 1 column 40 (body: {"access_token":"***","expires_in":3600.0}))"},
      {"negative expires_in", R"({"access_token":"at","expires_in":-1})",
       R"(parse token JSON: invalid value: integer `-1`, expected u64 at line 1 column 36 (body: {"access_token":"***","expires_in":-1}))"},
      {"expires_in as text beside the tokens", R"({"access_token":"at","refresh_token":"rt","expires_in":"3600"})",
       R"(parse token JSON: invalid type: string "3600", expected u64 at line 1 column 61 (body: {"access_token":"***","refresh_token":"***","expires_in":"3600"}))"},
      {"access token null", R"({"access_token":null})",
       R"(parse token JSON: invalid type: null, expected a string at line 1 column 20 (body: {"access_token":***}))"},
      {"not an object", "42",
       "parse token JSON: invalid type: integer `42`, expected struct R at line 1 column 2 (body: 42)"},
      {"trailing characters", R"({"access_token":"at"} x)",
       R"(parse token JSON: trailing characters at line 1 column 23 (body: {"access_token":"***"} x))"},
      {"second value", R"({"access_token":"at"}{})",
       R"(parse token JSON: trailing characters at line 1 column 22 (body: {"access_token":"***"}{}))"},
  };
  for (const FailureCase& c : cases) {
    auto grant = read_token_reply(c.body, kNow);
    ASSERT_FALSE(grant) << c.name;
    EXPECT_EQ(grant.error().message, c.error) << c.name;
  }
}

// The six bytes of "<html>" and 193 letters put the é at bytes 199 and 200. Cutting after 200
// bytes would keep only its first half, so the cut moves back to 199.
TEST(ReadTokenReply, LongBodyIsCutAtACharacterBoundary) {
  // 250 bytes of HTML whose byte 200 (counted from 0) is the second byte of "é".
  std::string body = "<html>" + std::string(193, 'x') + "\xc3\xa9" + std::string(49, 'y');
  ASSERT_EQ(body.size(), 250u);
  auto grant = read_token_reply(body, kNow);
  ASSERT_FALSE(grant);
  const std::string& text = grant.error().message;
  const std::string expected_body = "<html>" + std::string(193, 'x') + "\u2026";
  // From the body onwards the message must match exactly to its end. For the reason, only its
  // opening and the presence of a position are checked.
  EXPECT_EQ(text.substr(text.find(" (body: ")), " (body: " + expected_body + ")");
  EXPECT_TRUE(text.starts_with("parse token JSON: syntax error: ")) << text;
  EXPECT_TRUE(text.find(" at line 1 column ") != std::string::npos) << text;
}

TEST(ReadTokenReply, RedactsBeforeCutting) {
  // The token sits across the 200-byte mark; masking first means no part of
  // it survives the cut.
  std::string body = R"({"note":")" + std::string(180, 'n') + R"(","access_token":"SECRET-SECRET-SECRET-SECRET", "expires_in":"x"})";
  // The text in expires_in makes this reply fail; with a number there it would be a valid grant
  // and there would be no message to search.
  auto grant = read_token_reply(body, kNow);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().message.find("SECRET"), std::string::npos) << grant.error().message;
}

// The limit applies to the text without the ellipsis, which adds three more bytes. Exactly 200
// bytes pass unchanged. Otherwise the cut steps back to the start of a character that crosses the
// limit: four bytes from 197 reach byte 200 and are dropped, while four bytes from 196 end at 199
// and are kept.
TEST(CutForMessage, CutsAtTwoHundredBytesWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::string cut;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      {std::string(199, 'a') + "\xc3\xa9", std::string(199, 'a') + "\u2026"},  // byte 200 continues the "é" at 199
      {std::string(198, 'a') + "\xe2\x82\xac" + "b", std::string(198, 'a') + "\u2026"},           // euro sign over bytes 198..200
      {std::string(197, 'a') + "\xf0\x9f\x98\x80" + "b", std::string(197, 'a') + "\u2026"},       // 4-byte character over 197..200
      {std::string(196, 'a') + "\xf0\x9f\x98\x80" + "b", std::string(196, 'a') + "\xf0\x9f\x98\x80\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_for_message(c.text), c.cut) << c.text.size();
}

}  // namespace
}  // namespace velto::auth
