// The shared reading rules, shown on small records: text-only failures
// (trailing characters, duplicates, depth, syntax), positions, numbers.
#include <gtest/gtest.h>

#include <limits>

#include "records/account_json.hpp"
#include "records/address_json.hpp"
#include "records/json_reader.hpp"
#include "records/message_json.hpp"
#include "records/record_schemas.hpp"

using namespace velto::records;
using velto::Result;

namespace {

// A record of this test alone, to show that a new record needs only a table.
struct Probe {
  std::string text;
  // An optional of a narrow type, so the tests can tell an unset port from 0 and check the upper
  // limit 65535.
  std::optional<std::uint16_t> port;
  // Unsigned, 64 bits wide and not optional: a missing key gives 0.
  std::uint64_t big = 0;
  // Signed counterpart of `big`, used for both ends of the 64-bit range.
  std::optional<std::int64_t> signed_value;
  std::vector<std::string> list;
};

}  // namespace

namespace velto::records::json_read {
// The specialization has to be in the namespace of the primary template and be declared before the
// first read of a Probe, or the reads below would not use this table.
template <>
const RecordSchema& record_schema<Probe>() {
  // The order of this table sets the positions of the array form. `text` must be present. `port`
  // may be missing from an object, but an array must hold an element for it, if only null. The
  // last three may also be absent from the end of an array. Both tables are static, so the
  // returned reference stays valid after the call.
  static constexpr FieldRule fields[] = {
      field<&Probe::text>("text"),
      field<&Probe::port>("port", Presence::optional),
      field<&Probe::big>("big", Presence::trailing_default),
      field<&Probe::signed_value>("signed_value", Presence::trailing_default),
      field<&Probe::list>("list", Presence::trailing_default),
  };
  // The name appears in messages as "struct Probe", and the five rules give the "5 elements" of
  // the length messages.
  static constexpr RecordSchema schema{"Probe", fields};
  return schema;
}
}  // namespace velto::records::json_read

namespace {

// Reads straight from text, so failures carry a position. Success becomes "ok", which lets one
// table hold both good and bad cases.
std::string text_error(std::string_view text) {
  auto r = read_json_text<Probe>(text);
  return r ? std::string("ok") : r.error().message;
}

// Reads a value that is already parsed. Syntax errors, positions and repeated keys are gone by
// then, so only the shape and types can fail.
std::string value_error(const Json& value) {
  auto r = read_json_value<Probe>(value);
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonReader, TextFailures) {
  struct Case { const char* name; std::string text; std::string error; };
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n", "EOF while parsing a value at line 2 column 0"},
      {"second value", R"({"text":"a"} {})", "trailing characters at line 1 column 14"},
      {"garbage after value", R"({"text":"a"}x)", "trailing characters at line 1 column 13"},
      {"number after value", R"({"text":"a"}1)", "trailing characters at line 1 column 13"},
      {"duplicate known key", R"({"text":"a","text":"a"})", "duplicate field `text` at line 1 column 18"},
      {"duplicate after null", R"({"port":null,"port":1,"text":""})", "duplicate field `port` at line 1 column 19"},
      {"wrong type", R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"null text", R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"missing field", R"({"port":1})", "missing field `text` at line 1 column 10"},
      {"array too short", R"([])", "invalid length 0, expected struct Probe with 5 elements at line 1 column 2"},
      {"array too long", R"(["a",1,2,3,[],4])", "trailing characters at line 1 column 15"},
      {"not a record", R"("x")", R"(invalid type: string "x", expected struct Probe at line 1 column 3)"},
      {"cut short in object", R"({"text":"a")", "EOF while parsing an object at line 1 column 11"},
      {"cut short in string", R"({"text":"a)", "EOF while parsing a string at line 1 column 10"},
      {"cut short in list", R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"line count", "{\n\"text\":\n5}", "invalid type: integer `5`, expected a string at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.name;
}

// Covers a broken literal, a missing colon, an unquoted key, a trailing comma, a bad escape, a raw
// line break, invalid UTF-8, a lone surrogate and a leading zero. The exact wording is left open.
// "last read" is the phrase with which the JSON library quotes the input in its own messages, so
// its absence shows that such a message was not passed on.
TEST(JsonReader, SyntaxErrorsFailWithoutQuotingInput) {
  for (const std::string text : {R"({"text":tru})", R"({"text" "a"})", R"({text:"a"})", "[1,]", R"({"text":"a\q"})",
                                 "{\"text\":\"a\nb\"}", "{\"text\":\"\xFF\"}", R"({"text":"\ud800"})", "01"}) {
    const std::string error = text_error(text);
    EXPECT_NE(error, "ok") << text;
    EXPECT_EQ(error.find("last read"), std::string::npos) << error;
  }
}

// Uses all four white space characters that JSON allows, before, inside and after the value. White
// space at the end must not count as trailing characters.
TEST(JsonReader, WhiteSpaceAroundTheValueIsAccepted) {
  auto r = read_json_text<Probe>(" \t\r\n{ \"text\" : \"a\" } \r\n\t ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "a");
}

TEST(JsonReader, NumbersByRange) {
  struct Case { const char* name; std::string member; std::string error; };
  // How a number is written decides its kind before the range is checked. 993.0 and 1e2 are whole
  // numbers but count as floating point, so a port refuses them as the wrong type.
  // 18446744073709551616 is one past the 64-bit maximum, turns into floating point and also fails
  // by type. 9223372036854775808 still fits unsigned, so for the signed field it is an integer out
  // of range.
  const Case cases[] = {
      {"u16 max", R"("port":65535)", "ok"},
      {"u16 zero", R"("port":0)", "ok"},
      {"u16 minus zero", R"("port":-0)", "ok"},
      {"u16 over", R"("port":65536)", "invalid value: integer `65536`, expected u16"},
      {"u16 negative", R"("port":-1)", "invalid value: integer `-1`, expected u16"},
      {"u16 with point", R"("port":993.0)", "invalid type: floating point `993.0`, expected u16"},
      {"u16 with exponent", R"("port":1e2)", "invalid type: floating point `100.0`, expected u16"},
      {"u16 as string", R"("port":"993")", R"(invalid type: string "993", expected u16)"},
      {"u64 max", R"("big":18446744073709551615)", "ok"},
      {"u64 past max", R"("big":18446744073709551616)", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"u64 negative", R"("big":-1)", "invalid value: integer `-1`, expected u64"},
      {"u64 fraction", R"("big":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {"i64 min", R"("signed_value":-9223372036854775808)", "ok"},
      {"i64 max", R"("signed_value":9223372036854775807)", "ok"},
      {"i64 over", R"("signed_value":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
      {"bool for text", R"("text":true)", "invalid type: boolean `true`, expected a string"},
      {"array for text", R"("text":[])", "invalid type: sequence, expected a string"},
      {"object for text", R"("text":{})", "invalid type: map, expected a string"},
      {"list of strings", R"("list":["a",1])", "invalid type: integer `1`, expected a string"},
      {"list given null", R"("list":null)", "invalid type: null, expected a sequence"},
      {"list given object", R"("list":{})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const std::string member = c.member;
    // `text` is required, so it is added in front of the other members. A case that sets `text`
    // itself must go without it, or the text reader would report a duplicate in place of the type
    // error.
    const std::string text = member.starts_with(R"("text")") ? "{" + member + "}" : R"({"text":"",)" + member + "}";
    const Json value = Json::parse(text);
    // The same input goes through both readers, to show that they agree on the reason and differ
    // only in the position.
    const std::string from_value = value_error(value);
    EXPECT_EQ(from_value, c.error) << c.name;
    const std::string from_text = text_error(text);
    if (c.error == "ok") {
      EXPECT_EQ(from_text, "ok") << c.name;
    } else {
      // Only the start is compared, because the column depends on the length of the member. The
      // next check makes sure that a position follows.
      EXPECT_EQ(from_text.substr(0, c.error.size()), c.error) << c.name;
      EXPECT_NE(from_text.find(" at line 1 column "), std::string::npos) << c.name;
    }
  }
}

TEST(JsonReader, ValuesAreReadInSortedKeyOrder) {
  // Of two ill-typed values the one whose key sorts first is reported, and an
  // ill-typed value before a missing field.
  EXPECT_EQ(value_error(Json::parse(R"({"port":"x","big":"y"})")), R"(invalid type: string "y", expected u64)");
  EXPECT_EQ(value_error(Json::parse(R"({"port":"x"})")), R"(invalid type: string "x", expected u16)");
  // Text is read in the order of the text.
  EXPECT_EQ(text_error(R"({"port":"x","big":"y"})"), R"(invalid type: string "x", expected u16 at line 1 column 11)");
}

TEST(JsonReader, ValueArrayTooLongNamesItsLength) {
  // A value knows its size, so all seven elements are counted, where the text reader would stop at
  // the first one too many.
  EXPECT_EQ(value_error(Json::parse(R"(["a",1,2,3,[],4,5])")), "invalid length 7, expected fewer elements in array");
  // Elements are read before the length is judged.
  EXPECT_EQ(value_error(Json::parse(R"([1,1,2,3,[],4])")), "invalid type: integer `1`, expected a string");
}

// The null for `port` is needed: with it, the three fields after it take their defaults. Without
// it the array ends at position 1, which is the number in the message.
TEST(JsonReader, ArrayFormDefaultsOnlyAtTheEnd) {
  auto r = read_json_value<Probe>(Json::parse(R"(["a",null])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "a");
  EXPECT_FALSE(r->port);
  EXPECT_EQ(r->big, 0u);
  EXPECT_EQ(value_error(Json::parse(R"(["a"])")), "invalid length 1, expected struct Probe with 5 elements");
}

// A `text` inside an ignored object is not taken for the record's own field, so its 5 does no
// harm. `x` appears twice without an error, since duplicates are reported for known keys only, and
// `X` is simply another unknown key.
TEST(JsonReader, IgnoredKeysMayHoldAnything) {
  auto r = read_json_text<Probe>(R"({"x":{"text":5,"y":[1,{"z":null}]},"text":"a","x":1,"X":true})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "a");
}

TEST(JsonReader, DepthLimitIs127LevelsOutermostIncluded) {
  // Builds an object whose ignored member is a nest of arrays. `levels` must be at least 1, since
  // one level is taken by the object and levels - 1 is used as a repeat count. For 127 levels that
  // gives 126 pairs of brackets.
  auto nested = [](int levels) {
    // The record object is one level; the ignored value supplies the rest.
    return R"({"text":"a","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(text_error(nested(127)), "ok");
  const std::string too_deep = text_error(nested(128));
  // The phrase is 24 characters long; the position after it is left out of the comparison.
  EXPECT_EQ(too_deep.substr(0, 24), "recursion limit exceeded") << too_deep;
  // Far deeper input fails just as cleanly, without recursion.
  EXPECT_NE(text_error(nested(200000)), "ok");
  // A parsed value's unknown members are passed over without being visited,
  // however deep they are.
  Json deep = Json::array();
  // Each pass wraps the value in one more array, which gives 301 nested arrays, well past the
  // limit for text. The limit therefore belongs to reading text, not to reading a value.
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  EXPECT_EQ(value_error(Json{{"text", "a"}, {"x", deep}}), "ok");
}

// The value given to the take function is not looked at again, since its strings may have been
// moved away. The second half checks the other promise: reading from a constant value leaves its
// text in place.
TEST(JsonReader, TakeMovesTextsOutOfTheValue) {
  Json value = Json::parse(R"({"name":"n","email":"e@x"})");
  auto r = take_address_json(std::move(value));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Address{"n", "e@x"}));
  const Json kept = Json::parse(R"({"name":"n","email":"e@x"})");
  ASSERT_TRUE(read_address_json(kept));
  EXPECT_EQ(kept["name"], "n");
}

}  // namespace

namespace {

// Strips the position, so one expected reason serves all record kinds although their texts differ
// in length. The search runs from the end because the message may quote input that contains " at
// line " itself. A message without a position gets a suffix that makes the comparison fail, so a
// lost position is noticed too.
template <class T>
std::string text_reason(std::string_view text) {
  auto r = read_json_text<T>(text);
  if (r) return "ok";
  const std::string& message = r.error().message;
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message + " (no position)" : message.substr(0, at);
}

// The same failures for every record kind, read from text.
TEST(JsonReader, FailuresOfEveryRecordKind) {
  struct Kind {
    const char* name;
    // Each row points to the version of text_reason for its own record type, which lets different
    // types share one table.
    std::string (*reason)(std::string_view);
    // Must be a required field and the first in the record's table, because both `{}` and `[]` are
    // expected to stop at it.
    std::string first_key;
    std::string first_value;  // a valid value for the first field
    // What the message says was expected when the first field holds 1. It is "a string" unless
    // that field is itself a record, as `from` is in SendRequest.
    std::string first_phrase;
    std::string minimal;  // a valid object
    // Counts all fields, with the optional ones, since the length message states the full number.
    // A new field in a record means changing this number.
    int fields;
  };
  const Kind kinds[] = {
      {"AccountConfig", &text_reason<AccountConfig>, "id", R"("a")", "a string",
       R"({"id":"a","name":"n","account_type":"standard","email":"e","username":"u","password":"p"})", 23},
      {"Address", &text_reason<Address>, "name", R"("a")", "a string", R"({"name":"","email":""})", 2},
      {"AttachmentData", &text_reason<AttachmentData>, "filename", R"("a")", "a string",
       R"({"filename":"","content_type":"","data_base64":""})", 3},
      {"SendRequest", &text_reason<SendRequest>, "from", R"(["",""])", "struct Address",
       R"({"from":["",""],"to":[],"cc":[],"bcc":[],"subject":"","text_body":"","html_body":"","save_to_sent":true})", 13},
      {"AttachmentInfo", &text_reason<AttachmentInfo>, "id", R"("a")", "a string",
       R"({"id":"","filename":"","content_type":"","size":0})", 7},
      {"InnerEmail", &text_reason<InnerEmail>, "subject", R"("a")", "a string",
       R"({"subject":"","from":"","to":"","cc":"","date":"","html_body":"","text_body":"","attachments":[]})", 8},
      {"Contact", &text_reason<Contact>, "uid", R"("a")", "a string",
       R"({"uid":"","addressbook_id":"","full_name":"","first_name":"","last_name":"","emails":[],"phones":[],)"
       R"("organization":"","title":"","addresses":[],"notes":"","vcard_raw":""})", 24},
      {"TypedValue", &text_reason<TypedValue>, "label", R"("a")", "a string", R"({"label":"","value":""})", 2},
      {"PostalAddress", &text_reason<PostalAddress>, "label", R"("a")", "a string",
       R"({"label":"","street":"","city":"","region":"","postal_code":"","country":""})", 6},
      {"CalendarEvent", &text_reason<CalendarEvent>, "uid", R"("a")", "a string",
       R"({"uid":"","calendar_id":"","summary":"","description":"","location":"","start":"","end":"","all_day":false,)"
       R"("attendees":[],"status":"","ical_raw":""})", 15},
      {"EventAttachment", &text_reason<EventAttachment>, "filename", R"("a")", "a string", R"({"filename":"","mime_type":""})", 5},
      {"NotifyItem", &text_reason<NotifyItem>, "id", R"("a")", "a string", R"({"id":"","kind":"","title":""})", 13},
  };
  // The object and the 127 arrays make 128 levels, one over the limit. No required field is given
  // either, but the depth failure comes first.
  const std::string deep = R"({"zz":)" + std::string(127, '[') + std::string(127, ']') + "}";
  for (const auto& k : kinds) {
    // Adds the record's name to a failure in this pass, since the checks below do not print it
    // themselves.
    SCOPED_TRACE(k.name);
    const std::string phrase = std::string("struct ") + k.name;
    EXPECT_EQ(k.reason(k.minimal), "ok");
    EXPECT_EQ(k.reason(k.minimal + " \n"), "ok");
    // Other required fields are missing too, but the wrong type is met first.
    EXPECT_EQ(k.reason("{\"" + k.first_key + "\":1}"), "invalid type: integer `1`, expected " + k.first_phrase);
    EXPECT_EQ(k.reason("{}"), "missing field `" + k.first_key + "`");
    // Both values have to be valid. A wrong one would fail by type before the second key was
    // reached.
    EXPECT_EQ(k.reason("{\"" + k.first_key + "\":" + k.first_value + ",\"" + k.first_key + "\":" + k.first_value + "}"),
              "duplicate field `" + k.first_key + "`");
    EXPECT_EQ(k.reason("[]"), "invalid length 0, expected " + phrase + " with " + std::to_string(k.fields) + " elements");
    // The minimal text is complete by itself, so what follows it is all that can fail, be it a
    // stray letter or, in the next check, a second valid object.
    EXPECT_EQ(k.reason(k.minimal + "x"), "trailing characters");
    EXPECT_EQ(k.reason(k.minimal + k.minimal), "trailing characters");
    EXPECT_EQ(k.reason(deep), "recursion limit exceeded");
    // Any value that is neither an object nor an array is refused with the record's own name, and
    // null is no exception: it does not give a default record.
    EXPECT_EQ(k.reason("5"), "invalid type: integer `5`, expected " + phrase);
    EXPECT_EQ(k.reason("null"), "invalid type: null, expected " + phrase);
    EXPECT_EQ(k.reason(""), "EOF while parsing a value");
  }
}

}  // namespace
