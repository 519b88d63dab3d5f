// The notification item: the `item` reader and the event payload.
#include <gtest/gtest.h>

#include "record_test_helpers.hpp"
#include "records/notify_item_json.hpp"

using namespace velto::records;
using velto::test::error_of;

namespace {

// Three members are enough to read an item, and the unknown `extra` is ignored. The payload
// nevertheless writes all thirteen: absent optionals become null, a missing `persistent` becomes
// false and missing actions an empty list.
TEST(NotifyItemJson, MinimalItemPayloadGolden) {
  auto item = read_notify_item_json(Json::parse(R"({"id":"a","kind":"k","title":"t","extra":1})"));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(write_notify_item_json(*item),
            R"({"id":"a","kind":"k","title":"t","body":null,"meta":null,"avatar_id":null,"persistent":false,)"
            R"("auto_dismiss_ms":null,"actions":[],"route":null,"join_url":null,"starts_at":null,"accent":null})");
}

TEST(NotifyItemJson, FullItemRoundTrips) {
  // Gives each field a value other than its default, so a member that was dropped or swapped on
  // the way would show. The negative starts_at checks that the sign survives.
  NotifyItem item{"id", "mail", "T \"x\"", "b", "m", "av", true, 1500, {"open", "dismiss"}, "/mail/1", "https://j",
                  -5, "#f00"};
  const std::string text = write_notify_item_json(item);
  EXPECT_EQ(text,
            R"({"id":"id","kind":"mail","title":"T \"x\"","body":"b","meta":"m","avatar_id":"av","persistent":true,)"
            R"("auto_dismiss_ms":1500,"actions":["open","dismiss"],"route":"/mail/1","join_url":"https://j",)"
            R"("starts_at":-5,"accent":"#f00"})");
  // Both readers must rebuild an equal item from the same payload, so a change to how one reads a
  // member has to be matched in the other.
  EXPECT_EQ(read_notify_item_json(Json::parse(text)).value(), item);
  EXPECT_EQ(take_notify_item_json(Json::parse(text)).value(), item);
}

TEST(NotifyItemJson, ArrayFormNeedsAllThirteen) {
  // Array elements are matched by position, so starts_at is the twelfth. It holds the largest
  // signed 64-bit value, which must arrive exactly.
  auto r = read_notify_item_json(Json::parse(R"(["a","k","t",null,null,null,false,null,[],null,null,9223372036854775807,null])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->starts_at, std::optional<std::int64_t>(9223372036854775807));
  // Unlike the object form, an array gets no defaults for what it lacks: even the last element,
  // the nullable accent, has to be present.
  EXPECT_EQ(error_of(read_notify_item_json(Json::parse(R"(["a","k","t",null,null,null,false,null,[],null,null,null])"))),
            "invalid length 12, expected struct NotifyItem with 13 elements");
  EXPECT_EQ(error_of(read_notify_item_json(Json::parse(R"(["a","k","t"])"))),
            "invalid length 3, expected struct NotifyItem with 13 elements");
  // One element too many is refused as well, with a wording of its own that gives the actual
  // length, 14.
  EXPECT_EQ(error_of(read_notify_item_json(Json::parse(R"(["a","k","t",null,null,null,false,null,[],null,null,null,null,1])"))),
            "invalid length 14, expected fewer elements in array");
}

TEST(NotifyItemJson, RefusedItems) {
  // Appends members to an otherwise valid item, so a refusal can come from nothing but the added
  // text.
  auto item = [](const char* extra) {
    return Json::parse(std::string(R"({"id":"a","kind":"k","title":"t")") + extra + "}");
  };
  struct Case { const char* name; Json value; std::string error; };
  // Leaving out `persistent` or `actions` is accepted, but an explicit null is not. Integer fields
  // go by how the number is written: `1e3` is whole yet counts as floating point.
  // 9223372036854775808 is one above the signed 64-bit maximum. These errors carry no line or
  // column, because the reader gets a value that has already been parsed.
  const Case cases[] = {
      {"no title", Json::parse(R"({"id":"a","kind":"k"})"), "missing field `title`"},
      {"persistent null", item(R"(,"persistent":null)"), "invalid type: null, expected a boolean"},
      {"actions null", item(R"(,"actions":null)"), "invalid type: null, expected a sequence"},
      {"action not a string", item(R"(,"actions":[1])"), "invalid type: integer `1`, expected a string"},
      {"auto_dismiss_ms fractional", item(R"(,"auto_dismiss_ms":1500.5)"), "invalid type: floating point `1500.5`, expected u64"},
      {"auto_dismiss_ms negative", item(R"(,"auto_dismiss_ms":-1)"), "invalid value: integer `-1`, expected u64"},
      {"starts_at too large", item(R"(,"starts_at":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"starts_at fractional", item(R"(,"starts_at":1e3)"), "invalid type: floating point `1000.0`, expected i64"},
      {"body a number", item(R"(,"body":1)"), "invalid type: integer `1`, expected a string"},
      {"a string", Json("x"), R"(invalid type: string "x", expected struct NotifyItem)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_notify_item_json(c.value)), c.error) << c.name;
}

TEST(NotifyItemJson, ActionsMember) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  // The helper writes the key and the list, while the caller opens and closes the object around
  // them.
  json_text_put_actions(w, {});
  w.end_object();
  EXPECT_EQ(out, R"({"actions":[]})");
}

}  // namespace
