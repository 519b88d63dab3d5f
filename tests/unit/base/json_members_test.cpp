// Top-level members of a JSON object text: their decoded keys and the exact
// text of their values, for texts with nested values, strings holding
// brackets and quotes, white space, escapes and repeated keys.
#include "base/json_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

// The result has two layers: an error for broken text, and an empty value for valid JSON that is
// not an object. ASSERT macros cannot be used in a function that returns a value, so the checks
// only record a failure and the condition below guards the dereference.
std::vector<std::pair<std::string, std::string>> pairs(std::string_view text) {
  auto members = split_json_object(text);
  EXPECT_TRUE(members) << text;
  EXPECT_TRUE(members && *members) << text;
  std::vector<std::pair<std::string, std::string>> out;
  if (members && *members) {
    for (const JsonMember& m : **members) out.emplace_back(m.key, std::string(m.value));
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(JsonMembers, ValuesAreTheirTextAsWritten) {
  EXPECT_EQ(pairs(R"({"id":7,"cmd":"x","args":{"b":1,"a":[2]}})"),
            (Pairs{{"id", "7"}, {"cmd", R"("x")"}, {"args", R"({"b":1,"a":[2]})"}}));
  EXPECT_EQ(pairs(" \r\n{ \"a\" :\t[ 1 , {\"]\":\"}\\\"[\"} ] , \"b\":null ,\"c\" : -1.5e3 }\n "),
            (Pairs{{"a", R"([ 1 , {"]":"}\"["} ])"}, {"b", "null"}, {"c", "-1.5e3"}}));
  EXPECT_EQ(pairs(R"({"\u0061rgs":"\\","x\"y":true})"), (Pairs{{"args", R"("\\")"}, {"x\"y", "true"}}));
  EXPECT_EQ(pairs("{}"), Pairs{});
}

// Splitting keeps both entries for a repeated key, hence the size of 3; choosing the last one is
// the lookup's work.
TEST(JsonMembers, ARepeatedKeyIsFoundByItsLastValue) {
  auto members = split_json_object(R"({"args":1,"cmd":"c","args":[2]})");
  ASSERT_TRUE(members && *members);
  EXPECT_EQ((*members)->size(), 3u);
  const JsonMember* args = find_json_member(**members, "args");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->value, "[2]");
  EXPECT_EQ(find_json_member(**members, "nope"), nullptr);
}

// Valid JSON of another kind is a success without members, while broken text is an error. Invalid
// UTF-8 inside a string counts as broken.
TEST(JsonMembers, OtherValuesAndBrokenTexts) {
  for (std::string_view text : {"[1,2]", "\"text\"", "12", "null"}) {
    auto members = split_json_object(text);
    ASSERT_TRUE(members) << text;
    EXPECT_FALSE(*members) << text;
  }
  for (std::string_view text : {"", "{", R"({"a":1,})", R"({"a":1} x)", R"({'a':1})", "{\"a\":\"\xff\"}"}) {
    auto members = split_json_object(text);
    ASSERT_FALSE(members) << text;
    EXPECT_TRUE(members.error().message.starts_with("[json.exception.parse_error.")) << members.error().message;
  }
}

}  // namespace
}  // namespace velto
