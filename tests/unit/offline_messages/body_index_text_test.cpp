// The index texts of a body: white space, markup stripping, entities, and
// attachment names from the headers JSON.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "offline/body_index_text.hpp"

namespace velto::offline {
namespace {

using std::nullopt;
using Opt = std::optional<std::string_view>;

// Runs tables of inputs through the functions that turn a stored body and its headers into text
// for the index. Each row gives a name, the input and the exact text expected; the name also
// becomes part of the test's name, so it must be unique in its table and hold only letters, digits
// and underscores. Whitespace runs and deeply nested JSON are tested separately, outside the
// tables.
struct Case {
  const char* name;
  Opt html;
  Opt text;
  const char* expected;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class BodyIndexTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(BodyIndexTextTest, Reduces) {
  const Case& c = GetParam();
  EXPECT_EQ(body_index_text(c.html, c.text), c.expected) << c.name;
}

// The results show the order of the steps. Script and style blocks vanish without a gap (abc),
// while other tags leave a space (one two three). Entities are decoded after the tags are gone, so
// &lt;b&gt; stays as text, and only once, so &amp;lt; ends as &lt;. White space is collapsed last,
// which also trims what &nbsp; leaves at the ends. A lone < takes everything up to the next >: "1
// < 2 then 3 > 2 end" gives "1 2 end".
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyIndexTextTest,
    ::testing::Values(
        Case{"text_wins_over_html", "<b>html</b>", "  plain \t words\n", "plain words"},
        Case{"blank_text_lets_html_in", "<p>from html</p>", " \u00A0\u3000 ", "from html"},
        Case{"empty_text_lets_html_in", "<p>x</p>", "", "x"},
        Case{"neither", nullopt, nullopt, ""},
        Case{"html_absent_text_blank", nullopt, "   ", ""},
        Case{"tag_between_words", "one<br>two<b>three</b>", nullopt, "one two three"},
        Case{"style_and_script_any_case", "a<STYLE>p{}</style>b<Script>x<y></SCRIPT>c", nullopt, "abc"},
        Case{"unclosed_script_ends_text", "keep<script>lost forever", nullopt, "keep"},
        Case{"script_end_with_space_does_not_close", "a<script>x</script >b", nullopt, "a"},
        Case{"longer_tag_name_counts_as_script", "a<scripty>z</script>b", nullopt, "ab"},
        Case{"lone_lt_without_gt_drops_rest", "1 < 2 and more", nullopt, "1"},
        Case{"lone_lt_with_later_gt", "1 < 2 then 3 > 2 end", nullopt, "1 2 end"},
        Case{"gt_outside_tag_is_text", "a > b", nullopt, "a > b"},
        Case{"quoted_gt_ends_tag", "<a title=\"x>y\">z</a>", nullopt, "y\">z"},
        Case{"nbsp_between_and_at_ends", "&nbsp;a&nbsp;b&nbsp;", nullopt, "a b"},
        Case{"five_entities", "&amp; &lt; &gt; &quot; &#39;", nullopt, "& < > \" '"},
        Case{"entities_decoded_once", "&amp;lt;b&amp;gt; &amp;amp;", nullopt, "&lt;b&gt; &amp;"},
        Case{"other_entities_stay", "&eacute; &apos; &#233; &AMP;", nullopt, "&eacute; &apos; &#233; &AMP;"},
        Case{"decoded_lt_is_text", "&lt;b&gt;bold&lt;/b&gt;", nullopt, "<b>bold</b>"},
        Case{"non_ascii_unchanged", "<i>café</i> Ελληνικά 日本語", nullopt, "café Ελληνικά 日本語"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CollapseWhitespace, RunsBecomeOneSpaceAndEndsAreTrimmed) {
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace(" \t\r\n "), "");
  // The leading U+2028 and the trailing U+205F are trimmed, the two U+2003 make one space and
  // U+0085 makes another.
  EXPECT_EQ(collapse_whitespace("\u2028a\u2003\u2003b\u0085c\u205F"), "a b c");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(collapse_whitespace("a\u200Bb"), "a\u200Bb");
}

struct NamesCase {
  const char* name;
  Opt headers;
  const char* expected;
  friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }
};

class AttachmentNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(AttachmentNamesTest, Takes) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(attachment_names_from_headers(c.headers), c.expected) << c.name;
}

// Names are joined by one space in list order, and entries without a string filename or name are
// skipped. An empty name still counts, so "" and "z" give " z". Text after the object makes the
// whole input invalid, though space around it does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentNamesTest,
    ::testing::Values(
        NamesCase{"absent", nullopt, ""},
        NamesCase{"not_json", "{\"attachments\":[", ""},
        NamesCase{"trailing_text", R"({"attachments":[{"filename":"a"}]} x)", ""},
        NamesCase{"surrounding_space_ok", R"(  {"attachments":[{"filename":"a"}]}  )", "a"},
        NamesCase{"not_object", R"([{"filename":"a"}])", ""},
        NamesCase{"attachments_object", R"({"attachments":{"filename":"a"}})", ""},
        NamesCase{"filename_then_name", R"({"attachments":[{"filename":"a.pdf"},{"name":"b c.txt"},7,{"url":"x"}]})",
                  "a.pdf b c.txt"},
        NamesCase{"filename_not_string_falls_back", R"({"attachments":[{"filename":3,"name":"n"}]})", "n"},
        NamesCase{"empty_name_taken", R"({"attachments":[{"filename":""},{"filename":"z"}]})", " z"},
        NamesCase{"untrimmed", R"({"attachments":[{"filename":" x "}]})", " x "},
        NamesCase{"last_duplicate_wins", R"({"attachments":[{"filename":"a","filename":"b"}]})", "b"}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return std::string(info.param.name); });

TEST(AttachmentNames, NestingDeeperThan128IsNotJson) {
  // The attachments part comes first and is well formed, so an empty answer means the input was
  // rejected as a whole.
  auto nested = [](int depth) {
    std::string s = R"({"attachments":[{"filename":"a"}],"deep":)";
    for (int i = 0; i < depth; ++i) s += '[';
    for (int i = 0; i < depth; ++i) s += ']';
    return s + "}";
  };
  // The object itself is one level; the array adds the rest.
  EXPECT_EQ(attachment_names_from_headers(nested(127)), "a");
  // One object and 128 arrays make 129 levels, one above the limit; 127 arrays made exactly 128.
  EXPECT_EQ(attachment_names_from_headers(nested(128)), "");
}

}  // namespace
}  // namespace velto::offline
