// The compact text writer and its string escapes.
#include <gtest/gtest.h>

#include "records/json_text.hpp"
#include "records/json_value.hpp"

using namespace velto::records;

TEST(JsonText, EscapesStrings) {
  struct Case { const char* name; std::string in; std::string out; };
  // The control-character row passes a length of 3 because its last byte is NUL, where a plain
  // literal would end early. The literals split before `b` keep that letter from being read as one
  // more hex digit of the escape.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls lower-case hex", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"solidus not escaped", "a/b", R"("a/b")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"non-ASCII as UTF-8", "caf\xC3\xA9 \xF0\x9F\x93\xA7", "\"caf\xC3\xA9 \xF0\x9F\x93\xA7\""},
      {"quote, line feed and U+0001", "\"\n\x01", R"("\"\n\u0001")"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  // The expected texts include the surrounding quotes, since json_quote returns a complete JSON
  // string; the streamed name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.name;
}

// The calls say nothing about commas or colons, so the writer has to place them from its own
// record of what is open and what has been written.
TEST(JsonText, WriterPlacesSeparators) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.member_string("a", "x");
  w.key("b");
  w.begin_array();
  w.unsigned_integer(1);
  w.signed_integer(-2);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  // Back in the outer object after the nested array closes, this member must still get a comma, so
  // closing a container has to restore the state of its parent.
  w.member_optional_string("c", std::nullopt);
  w.member_bool("d", false);
  w.member_string_list("e", {});
  w.end_object();
  EXPECT_EQ(out, R"({"a":"x","b":[1,-2,null,{},[]],"c":null,"d":false,"e":[]})");
}

TEST(JsonValue, ObjectsComeOutWithSortedKeys) {
  Json o = Json::object();
  // Keys go in as b, a, c, so the sorted output can't come from insertion order.
  json_object_put_text(o, "b", "2");
  json_object_put_text(o, "a", "1");
  json_object_put_text(o, "c", "3");
  EXPECT_EQ(json_value_to_text(o), R"({"a":"1","b":"2","c":"3"})");
}

TEST(JsonValue, HelpersWriteTheirMembers) {
  // Starts as a default value rather than Json::object(), so the first helper has to leave an
  // object behind.
  Json o;
  json_object_put_optional_text(o, "t", std::nullopt);
  json_object_put_optional_bool(o, "b", true);
  json_object_put_optional_bool(o, "n", std::nullopt);
  json_object_put_optional_port(o, "p", std::uint16_t{993});
  json_object_put_optional_port(o, "q", std::nullopt);
  // This is 2^64 - 1, which would change if the size passed through a signed 64-bit integer or a
  // double.
  json_object_put_size(o, 18446744073709551615ULL);
  json_object_put_text_list(o, "l", {"x", "y"});
  json_object_put_text_list(o, "e", {});
  // `t` was put as null above; a second put under the same key replaces the value instead of
  // adding a duplicate member.
  json_object_put_text(o, "t", "replaced");
  EXPECT_EQ(json_value_to_text(o),
            R"({"b":true,"e":[],"l":["x","y"],"n":null,"p":993,"q":null,"size":18446744073709551615,"t":"replaced"})");
  EXPECT_EQ(json_value_to_text(json_array_from_values({json_text_value("a"), Json(1), json_optional_text_value(std::nullopt)})),
            R"(["a",1,null])");
}

TEST(JsonValue, WritesTheSameEscapesAsTheTextWriter) {
  const std::string text = std::string("\"\\/\b\t\n\f\r\x01\x1f", 10) + "\xC3\xA9";
  EXPECT_EQ(json_value_to_text(json_text_value(text)), json_quote(text));
}
