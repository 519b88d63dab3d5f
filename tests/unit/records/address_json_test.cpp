// Addresses, outgoing messages and their attachments.
#include <gtest/gtest.h>

#include "record_test_helpers.hpp"
#include "records/address_json.hpp"

using namespace velto::records;
using velto::test::error_of;

namespace {

// Checks how addresses, attachment data and whole send requests pass between JSON and their
// records. A literal is parsed into a Json value, a read function turns it into a record, and the
// test compares the record or, through error_of, the message. The take functions get a value they
// may consume and are held to the same reading rules. Writing is checked as direct text and as a
// Json value. parse_address_list_json reads text itself, so its messages end in a line and column,
// which the value readers cannot give.
const char* kSendRequest = R"({
  "from": {"name": "Me", "email": "me@x"},
  "to": [{"name": "", "email": "a@x"}, ["B", "b@x"]],
  "cc": [], "bcc": [],
  "subject": "Hi", "text_body": "t", "html_body": "<p>h</p>",
  "attachments": [{"filename": "f.txt", "content_type": "text/plain", "data_base64": "YQ=="}],
  "in_reply_to": "<1@x>", "references": null,
  "save_to_sent": true, "sign_message": true, "extra": {"ignored": [1, 2]}
})";

// An address may be an object or an array of name and email in that order. An empty name is a
// valid name, and the unknown key `displayName` is passed over even though it holds a number.
TEST(AddressJson, ReadsTheObjectAndArrayForms) {
  EXPECT_EQ(read_address_json(Json::parse(R"({"name":"","email":"e"})")).value(), (Address{"", "e"}));
  EXPECT_EQ(read_address_json(Json::parse(R"(["N","e"])")).value(), (Address{"N", "e"}));
  EXPECT_EQ(read_address_json(Json::parse(R"({"name":"N","email":"e","displayName":5})")).value(), (Address{"N", "e"}));
}

// For an array that is too short, the message names the first place that has no element, so
// `["n"]` gives 1. For one that is too long it gives the full length, here 3. Leaving out `name`
// is an error, while an empty name is not.
TEST(AddressJson, ReadingFailures) {
  struct Case { const char* name; const char* json; std::string error; };
  const Case cases[] = {
      {"only email", R"({"email":"e"})", "missing field `name`"},
      {"displayName instead of name", R"({"displayName":"D","email":"e"})", "missing field `name`"},
      {"name null", R"({"name":null,"email":"e"})", "invalid type: null, expected a string"},
      {"email number", R"({"name":"n","email":1})", "invalid type: integer `1`, expected a string"},
      {"array of one", R"(["n"])", "invalid length 1, expected struct Address with 2 elements"},
      {"array of three", R"(["n","e","x"])", "invalid length 3, expected fewer elements in array"},
      {"string", R"("n <e>")", R"(invalid type: string "n <e>", expected struct Address)"},
      {"null", "null", "invalid type: null, expected struct Address"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_address_json(Json::parse(c.json))), c.error) << c.name;
}

// One bad element makes the whole list fail with that element's message; no shortened list comes
// back.
TEST(AddressJson, ListsFailAsAWhole) {
  EXPECT_EQ(error_of(read_address_list_json(Json::parse(R"([{"name":"a","email":"a"},{"email":"b"}])"))),
            "missing field `name`");
  // Null is not taken as an empty list; a caller with no addresses has to pass `[]`.
  EXPECT_EQ(error_of(read_address_list_json(Json(nullptr))), "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of(read_address_list_json(Json::object())), "invalid type: map, expected a sequence");
  // Equal addresses are both kept, so the size is 2. Reading does not remove duplicates.
  auto dup = read_address_list_json(Json::parse(R"([["a","a"],["a","a"]])"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->size(), 2u);
  EXPECT_EQ(error_of(take_address_list_json(Json::parse(R"([["a","a"],5])"))),
            "invalid type: integer `5`, expected struct Address");
}

// Attachment data uses the key `content_type`. With `mime_type` the key counts as unknown and the
// required field is reported missing. The array form needs three elements, so two give length 2.
TEST(AddressJson, AttachmentDataReading) {
  auto list = read_attachment_data_list_json(Json::parse(R"([{"filename":"f","content_type":"c","data_base64":"d"},["g","h","i"]])"));
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (std::vector<AttachmentData>{{"f", "c", "d"}, {"g", "h", "i"}}));
  EXPECT_EQ(error_of(read_attachment_data_list_json(Json::parse(R"([{"filename":"f","mime_type":"c","data_base64":"d"}])"))),
            "missing field `content_type`");
  EXPECT_EQ(error_of(read_attachment_data_list_json(Json::parse(R"([["f","c"]])"))),
            "invalid length 2, expected struct AttachmentData with 3 elements");
  EXPECT_EQ(error_of(take_attachment_data_list_json(Json::parse(R"("x")"))),
            R"(invalid type: string "x", expected a sequence)");
}

// The sample mixes both address forms in `to`, gives `references` as null, leaves out
// `encrypt_message` and adds an unknown nested key. It should read with `references` empty and
// `encrypt_message` false.
TEST(AddressJson, SendRequestReads) {
  auto r = read_send_request_json(Json::parse(kSendRequest));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->from, (Address{"Me", "me@x"}));
  EXPECT_EQ(r->to, (std::vector<Address>{{"", "a@x"}, {"B", "b@x"}}));
  EXPECT_TRUE(r->cc.empty());
  EXPECT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->in_reply_to, std::optional<std::string>("<1@x>"));
  EXPECT_FALSE(r->references);
  EXPECT_TRUE(r->save_to_sent);
  EXPECT_TRUE(r->sign_message);
  EXPECT_FALSE(r->encrypt_message);
  // The request is parsed afresh because the take function may move strings out of its argument.
  // The result must equal the record that the read function made from the same text.
  Json consumed = Json::parse(kSendRequest);
  EXPECT_EQ(take_send_request_json(std::move(consumed)).value(), *r);
}

// The five keys left out here may be missing: the attachments become an empty list, the two reply
// texts stay unset and the two flags become false. `save_to_sent` has no such default and must be
// given.
TEST(AddressJson, SendRequestDefaults) {
  auto r = read_send_request_json(Json::parse(
      R"({"from":["",""],"to":[],"cc":[],"bcc":[],"subject":"","text_body":"","html_body":"","save_to_sent":false})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->attachments.empty());
  EXPECT_FALSE(r->in_reply_to);
  EXPECT_FALSE(r->references);
  EXPECT_FALSE(r->sign_message);
  EXPECT_FALSE(r->encrypt_message);
}

TEST(AddressJson, SendRequestFailures) {
  // `bcc` and `save_to_sent` are left out on purpose, so that each object case below can add, omit
  // or spoil them. With one of them missing, exactly that field is named.
  const std::string base = R"("from":["",""],"to":[],"cc":[],"subject":"","text_body":"","html_body":"")";
  struct Case { const char* name; std::string json; std::string error; };
  // In the array form the number in a too-short message is a position counted from 0, not always
  // the count given. Seven elements end before `attachments` (7), which has a default, so the
  // reader moves on to `in_reply_to` (8) and reports 8. Ten elements end before `save_to_sent`
  // (10) and report 10. In the object form `attachments` may be missing, but it may not be null.
  const Case cases[] = {
      {"no bcc", "{" + base + R"(,"save_to_sent":true})", "missing field `bcc`"},
      {"no save_to_sent", "{" + base + R"(,"bcc":[]})", "missing field `save_to_sent`"},
      {"attachments null", "{" + base + R"(,"bcc":[],"save_to_sent":true,"attachments":null})",
       "invalid type: null, expected a sequence"},
      {"bad recipient", "{" + base + R"(,"bcc":[{"email":"x"}],"save_to_sent":true})", "missing field `name`"},
      {"flag as string", "{" + base + R"(,"bcc":[],"save_to_sent":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {"a string", R"("msg")", R"(invalid type: string "msg", expected struct SendRequest)"},
      {"ten elements", R"([["",""],[],[],[],"","","",[],null,null])",
       "invalid length 10, expected struct SendRequest with 13 elements"},
      {"seven elements", R"([["",""],[],[],[],"","",""])", "invalid length 8, expected struct SendRequest with 13 elements"},
      {"fourteen elements", R"([["",""],[],[],[],"","","",[],null,null,true,false,false,1])",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_send_request_json(Json::parse(c.json))), c.error) << c.name;
}

// Position 10 holds `save_to_sent`, the last element that must be present. The two flags after it,
// at 11 and 12, fall back to false when the array ends early.
TEST(AddressJson, SendRequestShortestArrayHasElevenElements) {
  auto r = read_send_request_json(Json::parse(R"([["N","e"],[],[],[],"s","t","h",[],null,"<r>",true])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->references, std::optional<std::string>("<r>"));
  EXPECT_TRUE(r->save_to_sent);
  EXPECT_FALSE(r->sign_message);
}

// Names match by exact spelling and case, so a capital letter or a camel case form finds no field.
TEST(AddressJson, SendRequestFieldNames) {
  EXPECT_EQ(send_request_field_from_name("from"), SendRequestField::from);
  EXPECT_EQ(send_request_field_from_name("encrypt_message"), SendRequestField::encrypt_message);
  EXPECT_EQ(send_request_field_from_name("save_to_sent"), SendRequestField::save_to_sent);
  EXPECT_FALSE(send_request_field_from_name("From"));
  EXPECT_FALSE(send_request_field_from_name("textBody"));
}

// The direct text writer puts `name` before `email`, while a Json value sorts its keys and prints
// `email` first. Both forms hold the same data, but their texts must not be compared with each
// other.
TEST(AddressJson, WritesAddresses) {
  const std::vector<Address> list{{"A \"q\"", "a@x"}, {"", "b@x"}};
  EXPECT_EQ(address_list_to_json_text({}), "[]");
  EXPECT_EQ(address_list_to_json_text({{"N", "e"}}), R"([{"name":"N","email":"e"}])");
  EXPECT_EQ(address_list_to_json_text(list), R"([{"name":"A \"q\"","email":"a@x"},{"name":"","email":"b@x"}])");
  EXPECT_EQ(json_value_to_text(address_to_json({"N", "e"})), R"({"email":"e","name":"N"})");
  // The value starts out as null, and the first put turns it into an object. `cc` is added second
  // but printed first because of the sorting, and its empty list is written as `[]`, not left out.
  Json o;
  json_object_put_address_list(o, "to", list);
  json_object_put_address_list(o, "cc", {});
  EXPECT_EQ(json_value_to_text(o), R"({"cc":[],"to":[{"email":"a@x","name":"A \"q\""},{"email":"b@x","name":""}]})");
}

// The second name holds a two-byte UTF-8 letter and a line break, so the round trip also covers
// escaping of control characters.
TEST(AddressJson, AddressListTextRoundTrips) {
  const std::vector<Address> list{{"A \"q\"", "a@x"}, {"\xC3\xA9\n", "b@x"}};
  EXPECT_EQ(parse_address_list_json(address_list_to_json_text(list)).value(), list);
  EXPECT_TRUE(parse_address_list_json("[]").value().empty());
  EXPECT_TRUE(parse_address_list_json(" [ ] \n").value().empty());
  struct Case { const char* name; const char* text; std::string error; };
  // The column is that of the last character read when the failure is noticed. For the duplicate
  // it is 19, the closing quote of the second `name`; for the missing email it is 13, the closing
  // brace, since only there is it known that no more keys follow. Empty text has read nothing and
  // gives column 0.
  const Case cases[] = {
      {"trailing", "[]x", "trailing characters at line 1 column 3"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"duplicate key", R"([{"name":"a","name":"b","email":"e"}])", "duplicate field `name` at line 1 column 19"},
      {"not an array", R"({"name":"a","email":"e"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"missing email", R"([{"name":"a"}])", "missing field `email` at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_address_list_json(c.text)), c.error) << c.name;
}

}  // namespace
