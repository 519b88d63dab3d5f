// Token values masked in bodies that error texts quote.
#include <string>

#include <gtest/gtest.h>

#include "auth/redact.hpp"

namespace velto::auth {
namespace {

// A value is masked when its name contains "token" in any case, so harmless ones such as
// token_type go too. JSON texts keep their quotes, while numbers, literals, arrays and objects are
// replaced whole by a bare ***, so the result need not be valid JSON. Finding the end of an object
// must skip strings: the "}" inside token_set does not close it. A text cut short is masked to the
// end without a closing quote. An empty JSON text is masked as well, but an empty form value stays
// empty.
TEST(RedactTokenValues, MasksTokenValuesAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string body;
    std::string redacted;
  } cases[] = {
      {"JSON texts", R"({"access_token":"a1","refresh_token":"r1","expires_in":3600})",
       R"({"access_token":"***","refresh_token":"***","expires_in":3600})"},
      {"any name holding token, any case", R"({"id_token":"i","Session_Token" : "s","tokens":["x","y"],"x":"token"})",
       R"({"id_token":"***","Session_Token" : "***","tokens":***,"x":"token"})"},
      {"numbers, literals and objects", R"({"token":12,"a_token":true,"token_set":{"k":"v","n":[1,"}"]},"b":1})",
       R"({"token":***,"a_token":***,"token_set":***,"b":1})"},
      {"escaped quotes inside the value", R"({"access_token":"a\"b\\","error":"x"})",
       R"({"access_token":"***","error":"x"})"},
      {"a value cut short", R"({"error":"bad","access_token":"abcdef)", R"({"error":"bad","access_token":"***)"},
      {"a stray quote earlier in the text", R"(oops " {"access_token":"a1"})", R"(oops " {"access_token":"***"})"},
      {"JSON inside an HTML page", R"(<pre>{"refresh_token": "r1"}</pre>)", R"(<pre>{"refresh_token": "***"}</pre>)"},
      {"a form body", "access_token=a1&token_type=bearer&expires_in=60&refresh_token=r%2B1",
       "access_token=***&token_type=***&expires_in=60&refresh_token=***"},
      {"a query in a page", R"(<a href="/cb?code=c&amp;token=t1">x</a> token=t2 done)",
       R"(<a href="/cb?code=c&amp;token=***">x</a> token=*** done)"},
      {"a token inside a text value", R"({"error_description":"refresh_token=r1 is revoked"})",
       R"({"error_description":"refresh_token=*** is revoked"})"},
      {"names without the word stay", R"({"error":"invalid_grant","tok":"x","toke_n":"y"} a=b)",
       R"({"error":"invalid_grant","tok":"x","toke_n":"y"} a=b)"},
      {"empty values stay empty", R"({"token":""} token=&x=1)", R"({"token":"***"} token=&x=1)"},
      {"nothing to mask", "plain words, no JSON", "plain words, no JSON"},
      {"empty", "", ""},
  };
  // The result is compared whole, so text outside the masked values must survive byte for byte,
  // spaces included.
  for (const Case& c : cases) EXPECT_EQ(redact_token_values(c.body), c.redacted) << c.name;
}

}  // namespace
}  // namespace velto::auth
