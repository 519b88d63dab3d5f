// Message listings, whole messages, the mailbox tree and the stored part list.
#include <gtest/gtest.h>

#include "record_test_helpers.hpp"
#include "records/message_json.hpp"

using namespace velto::records;
using velto::test::error_of;

namespace {

// Has no content id, isn't inline and holds no message, so its stored form shrinks to the four
// required members. The values are positional and must follow the field order of AttachmentInfo.
AttachmentInfo plain_part() { return AttachmentInfo{"1", "a.pdf", "application/pdf", 1024, std::nullopt, false, std::nullopt}; }

// A part holding a message that itself holds a message.
std::vector<AttachmentInfo> nested_parts() {
  // Built from the inside out, because each holder is initialised with the finished value below
  // it. The empty cc and html_body are there to show that empty texts of an inner message are
  // still written.
  InnerEmail deepest{"deep", "c@x", "d@x", "", "Tue", "", "t", {plain_part()}};
  AttachmentInfo deep_part{"2.1", "inner.eml", "message/rfc822", 10, std::nullopt, false, deepest};
  InnerEmail inner{"S \"q\"", "a@x", "b@x", "cc@x", "Mon", "<b>h</b>", "t\n", {deep_part}};
  // Sets the content id, the inline flag and the inner message together, so that all three
  // optional members appear in one part.
  AttachmentInfo with_message{"2", "fwd.eml", "message/rfc822", 500, "<cid@x>", true, inner};
  return {plain_part(), with_message};
}

// The stored form keeps a fixed member order, id first, instead of sorting keys. An absent content
// id, a false inline flag and an absent inner message are left out, while an inner message writes
// all eight members even when they are empty.
TEST(MessageJson, StoredPartListGolden) {
  EXPECT_EQ(write_attachment_list_json({}), "[]");
  EXPECT_EQ(write_attachment_list_json({plain_part()}),
            R"([{"id":"1","filename":"a.pdf","content_type":"application/pdf","size":1024}])");
  EXPECT_EQ(write_attachment_list_json(nested_parts()),
            R"([{"id":"1","filename":"a.pdf","content_type":"application/pdf","size":1024},)"
            R"({"id":"2","filename":"fwd.eml","content_type":"message/rfc822","size":500,"content_id":"<cid@x>","inline":true,)"
            R"("inner_email":{"subject":"S \"q\"","from":"a@x","to":"b@x","cc":"cc@x","date":"Mon","html_body":"<b>h</b>",)"
            R"("text_body":"t\n","attachments":[{"id":"2.1","filename":"inner.eml","content_type":"message/rfc822","size":10,)"
            R"("inner_email":{"subject":"deep","from":"c@x","to":"d@x","cc":"","date":"Tue","html_body":"","text_body":"t",)"
            R"("attachments":[{"id":"1","filename":"a.pdf","content_type":"application/pdf","size":1024}]}}]}}])");
}

// Members the writer leaves out must read back as absent or false, or the comparison with the
// original parts fails. The nested fixture takes this through two levels of inner messages.
TEST(MessageJson, StoredPartListRoundTrips) {
  const auto parts = nested_parts();
  auto back = parse_attachment_list_json(write_attachment_list_json(parts));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, parts);
}

// Members arrive in a different order from the writer's, and the unknown `data_base64` is skipped
// instead of refused.
TEST(MessageJson, StoredPartListLenientReading) {
  // content_id null reads as absent and is left out on the next write.
  auto r = parse_attachment_list_json(
      R"([{"content_id":null,"size":1,"content_type":"c","filename":"f","id":"i","data_base64":"AA==","inline":false}])");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].content_id);
  EXPECT_FALSE((*r)[0].is_inline);
  // Writing the parts back restores the fixed order and drops the null content id, the false flag
  // and the unknown member.
  EXPECT_EQ(write_attachment_list_json(*r), R"([{"id":"i","filename":"f","content_type":"c","size":1}])");
  // Array forms of a part and of an inner message.
  auto arrays = parse_attachment_list_json(R"([["i","f","c",2,null,true,["s","f","t","c","d","h","t",[]]]])");
  // In the array form position replaces the key: the fifth element is the content id, the sixth
  // the inline flag and the seventh the inner message, itself an array of eight.
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_TRUE((*arrays)[0].is_inline);
  ASSERT_TRUE((*arrays)[0].inner_email);
  EXPECT_EQ((*arrays)[0].inner_email->subject, "s");
  // Whitespace around and inside the list is accepted.
  EXPECT_TRUE(parse_attachment_list_json(" [ ] ").value().empty());
}

TEST(MessageJson, StoredPartListFailures) {
  // This text is 51 characters long and follows `[{`, so whatever comes after it starts at column
  // 54. In the inline row, `,"inline":` ends at column 63 and `null` at 67, the column expected
  // there. Changing the length of this text shifts the columns of the rows that use it.
  const std::string part = R"("id":"i","filename":"f","content_type":"c","size":1)";
  // Holds seven of the eight members of an inner message, leaving out `attachments`, so a row can
  // test that absence alone. At 85 characters it puts the closing brace of the inner object at
  // column 155.
  const std::string inner_head = R"("subject":"s","from":"f","to":"t","cc":"c","date":"d","html_body":"h","text_body":"t")";
  struct Case { const char* name; std::string text; std::string error; };
  // A missing field is reported at the closing brace, and when several are missing the first in
  // declared order is named: a part with just content_type reports `id`. Arrays differ by
  // direction: one too short gives its length at the closing bracket, while one too long stops at
  // the first extra element as trailing characters.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"null", "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"element of another kind", "[1]", "invalid type: integer `1`, expected struct AttachmentInfo at line 1 column 2"},
      {"inline null", "[{" + part + R"(,"inline":null}])", "invalid type: null, expected a boolean at line 1 column 67"},
      {"missing size", R"([{"id":"i","filename":"f","content_type":"c"}])", "missing field `size` at line 1 column 45"},
      {"missing id reported first", R"([{"content_type":"c"}])", "missing field `id` at line 1 column 21"},
      {"negative size", R"([{"size":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"duplicate", R"([{"id":"i","id":"i"}])", "duplicate field `id` at line 1 column 15"},
      {"inner without attachments", "[{" + part + R"(,"inner_email":{)" + inner_head + "}}]",
       "missing field `attachments` at line 1 column 155"},
      {"inner as string", "[{" + part + R"(,"inner_email":"x"}])",
       R"(invalid type: string "x", expected struct InnerEmail at line 1 column 71)"},
      {"six-element part", R"([["i","f","c",2,null,true]])",
       "invalid length 6, expected struct AttachmentInfo with 7 elements at line 1 column 26"},
      {"eight-element part", R"([["i","f","c",2,null,true,null,1]])", "trailing characters at line 1 column 32"},
      {"seven-element inner", R"([["i","f","c",2,null,true,["s","f","t","c","d","h","t"]]])",
       "invalid length 7, expected struct InnerEmail with 8 elements at line 1 column 55"},
      {"trailing", "[]]", "trailing characters at line 1 column 3"},
  };
  // error_of yields "ok" for a successful read, so a row that is wrongly accepted shows up as a
  // text mismatch under its name.
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_attachment_list_json(c.text)), c.error) << c.name;
  // An inner message with an empty part list reads.
  EXPECT_TRUE(parse_attachment_list_json("[{" + part + R"(,"inner_email":{)" + inner_head + R"(,"attachments":[]}}])"));
}

TEST(MessageJson, StoredPartListDepthLimit) {
  // Each nested message adds three levels (part object, inner object, list).
  auto nest = [](int messages) {
    // The first loop opens a part, its inner message and that message's list; the lone `]` closes
    // the innermost list, and each `}}]` then closes an inner message, its part and the list
    // around them. With zero messages the result is `[]`.
    std::string text = "[";
    const std::string part = R"({"id":"i","filename":"f","content_type":"c","size":1)";
    const std::string inner = R"("subject":"","from":"","to":"","cc":"","date":"","html_body":"","text_body":"")";
    for (int i = 0; i < messages; ++i) text += part + R"(,"inner_email":{)" + inner + R"(,"attachments":[)";
    text += "]";
    for (int i = 0; i < messages; ++i) text += "}}]";
    return text;
  };
  EXPECT_TRUE(parse_attachment_list_json(nest(42)));  // 1 + 3 * 42 = 127 levels
  // One more message makes 1 + 3 * 43 = 130 levels. The comparison stops after 24 characters, the
  // length of the expected phrase, so the position that follows isn't pinned down.
  EXPECT_EQ(error_of(parse_attachment_list_json(nest(43))).substr(0, 24), "recursion limit exceeded");
}

// The same parts as in the stored list, but built as a JSON value, so keys come out sorted at each
// level. The rules for leaving out optional members stay the same, and the helper itself supplies
// the `attachments` key.
TEST(MessageJson, PartsAsAReplyValue) {
  Json o = Json::object();
  json_object_put_message_parts(o, nested_parts());
  EXPECT_EQ(json_value_to_text(o),
            R"({"attachments":[{"content_type":"application/pdf","filename":"a.pdf","id":"1","size":1024},)"
            R"({"content_id":"<cid@x>","content_type":"message/rfc822","filename":"fwd.eml","id":"2","inline":true,)"
            R"("inner_email":{"attachments":[{"content_type":"message/rfc822","filename":"inner.eml","id":"2.1",)"
            R"("inner_email":{"attachments":[{"content_type":"application/pdf","filename":"a.pdf","id":"1","size":1024}],)"
            R"("cc":"","date":"Tue","from":"c@x","html_body":"","subject":"deep","text_body":"t","to":"d@x"},"size":10}],)"
            R"("cc":"cc@x","date":"Mon","from":"a@x","html_body":"<b>h</b>","subject":"S \"q\"","text_body":"t\n","to":"b@x"},)"
            R"("size":500}]})");
}

TEST(MessageJson, SummariesGolden) {
  // The flag holds a single backslash, since the C++ literal escapes it, and JSON escapes it again
  // in the output. The empty cc list and the empty display name must appear as `[]` and `""`, not
  // vanish.
  MessageSummary s{"42", "INBOX", "Hello", {{"A", "a@x"}}, {{"", "b@x"}}, {}, "Mon, 1 Jan 2024", {"\\Seen"}, 1234, true, "pre"};
  EXPECT_EQ(json_value_to_text(message_summaries_to_json({s})),
            R"([{"cc":[],"date":"Mon, 1 Jan 2024","flags":["\\Seen"],"from":[{"email":"a@x","name":"A"}],)"
            R"("has_attachments":true,"mailbox":"INBOX","preview":"pre","size":1234,"subject":"Hello",)"
            R"("to":[{"email":"b@x","name":""}],"uid":"42"}])");
  EXPECT_EQ(json_value_to_text(message_summaries_to_json({})), "[]");
}

TEST(MessageJson, DetailGolden) {
  // Fields not set here, such as to, cc, bcc and flags, must still be written as empty lists.
  MessageDetail d;
  d.uid = "7";
  d.mailbox = "INBOX";
  d.subject = "S";
  d.from = {{"A", "a@x"}};
  d.date = "D";
  d.text_body = "t";
  d.html_body = "h";
  d.attachments = {plain_part()};
  // Two headers share a name. They are written as a list of pairs, because an object keyed by name
  // couldn't keep both values and their order.
  d.headers = {{"Received", "one"}, {"Received", "two"}};
  EXPECT_EQ(json_value_to_text(message_detail_to_json(d)),
            R"({"attachments":[{"content_type":"application/pdf","filename":"a.pdf","id":"1","size":1024}],)"
            R"("bcc":[],"cc":[],"date":"D","flags":[],"from":[{"email":"a@x","name":"A"}],)"
            R"("headers":[["Received","one"],["Received","two"]],"html_body":"h","mailbox":"INBOX","subject":"S",)"
            R"("text_body":"t","to":[],"uid":"7"})");
}

TEST(MessageJson, MailboxTreeGolden) {
  // A mailbox without children still writes `"children":[]`, so a reader of the tree finds the
  // same members at each depth.
  MailboxNode leaf{"INBOX/Sub", "Sub", "folder", 1, 0, {}, {"\\HasNoChildren"}};
  // The total is the largest 32-bit unsigned value and would turn negative if it were narrowed to
  // a signed 32-bit integer on the way out.
  MailboxNode inbox{"INBOX", "INBOX", "inbox", 4294967295u, 3, {leaf}, {}};
  EXPECT_EQ(json_value_to_text(mailbox_tree_to_json({inbox})),
            R"([{"attributes":[],"children":[{"attributes":["\\HasNoChildren"],"children":[],"mailbox_type":"folder",)"
            R"("name":"Sub","path":"INBOX/Sub","total":1,"unseen":0}],"mailbox_type":"inbox","name":"INBOX","path":"INBOX",)"
            R"("total":4294967295,"unseen":3}])");
}

}  // namespace
