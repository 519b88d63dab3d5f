// Body search against a real index: filters and their parameter numbers,
// relevance and date order, snippets, header fields from the stored headers,
// the count, and the rebuild of an empty index.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "offline/bodies_store.hpp"
#include "offline/body_gzip.hpp"
#include "offline/body_search.hpp"
#include "store_fixture.hpp"

namespace velto::offline {
namespace {

// The cases store bodies through put(), which runs the real compress and store steps, then query
// the full-text index built from them. uids() reduces a result to its uids in returned order, so
// one comparison checks both the matches and their sorting. The database is new for each test, and
// the `now` given to put() decides the date order. The header cases need no database: they pass
// stored header text to the hit and compare the encoded reply.
class BodySearchTest : public test::BodiesDbTest {
 protected:
  // An ASSERT here leaves only this helper, not the calling test, so a failed put is recorded and
  // the test runs on.
  void put(const MessageKey& key, std::optional<std::string> text, std::optional<std::string> headers,
           std::int64_t now, std::optional<std::string> html = std::nullopt) {
    BodyInput body{std::move(html), std::move(text), std::nullopt, std::move(headers)};
    auto gz = compress_body(body);
    ASSERT_TRUE(gz);
    ASSERT_TRUE(put_body(conn(), key, body, *gz, now));
  }
  // Uses EXPECT because ASSERT needs a function returning void. A failed query is recorded and
  // gives an empty list, so a case that expects no hits still fails on an error.
  std::vector<std::string> uids(const BodySearchRequest& r) {
    auto hits = search_bodies(conn(), r);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().message);
    std::vector<std::string> out;
    if (hits) {
      for (const auto& h : *hits) out.push_back(h.uid);
    }
    return out;
  }
};

TEST_F(BodySearchTest, RelevanceDateOrderAndSnippets) {
  // "apple" once in a long text, many times in a short one.
  put({"a", "F", "1"}, "apple " + std::string(400, 'x') + " pear", std::nullopt, 3000);
  put({"a", "F", "2"}, "apple apple apple", std::nullopt, 1000);
  put({"a", "F", "3"}, "banana", std::nullopt, 2000);
  put({"a", "F", "4"}, "cafe apple", std::nullopt, 2500);
  // The run of x's is one token, so text 1 has three tokens, not hundreds. Text 2 leads with three
  // matches, then 4 with one match in two tokens, then 1 with one in three.
  EXPECT_EQ(uids({"apple"}), (std::vector<std::string>{"2", "4", "1"}));
  BodySearchRequest by_date{"apple"};
  by_date.by_date = true;
  // Newest first by the `now` values: 3000, 2500, 1000.
  EXPECT_EQ(uids(by_date), (std::vector<std::string>{"1", "4", "2"}));

  auto hits = search_bodies(conn(), {"banana"});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].snippet, "\u2039banana\u203A");

  std::string words;
  // Forty words on each side put the match in the middle of 81 tokens, too far in for the excerpt
  // to reach the beginning.
  for (int i = 0; i < 40; ++i) words += "w" + std::to_string(i) + " ";
  put({"a", "F", "5"}, words + "needle " + words, std::nullopt, 1);
  hits = search_bodies(conn(), {"needle"});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_NE((*hits)[0].snippet.find("\u2039needle\u203A"), std::string::npos);
  EXPECT_EQ((*hits)[0].snippet.rfind("\u2026", 0), 0u);  // cut at the start

  // Diacritics are folded, prefixes and phrases are FTS5's own syntax.
  put({"a", "F", "6"}, "café crème", std::nullopt, 1);
  // The query has no accents but the stored word has: both sides must be folded the same way to
  // meet.
  EXPECT_EQ(uids({"creme"}), (std::vector<std::string>{"6"}));
  EXPECT_EQ(uids({"ban*"}), (std::vector<std::string>{"3"}));
  EXPECT_EQ(uids({"\"cafe apple\""}), (std::vector<std::string>{"4"}));
}

TEST_F(BodySearchTest, FiltersLimitsAndCount) {
  put({"a", "F", "1"}, "word", std::nullopt, 1);
  put({"a", "G", "2"}, "word", std::nullopt, 2);
  put({"b", "F", "3"}, "word", std::nullopt, 3);
  put({"b", "G", "4"}, "word", std::nullopt, 4);
  // Sorting by date makes the expected lists exact; four equal texts would tie on relevance.
  auto req = [](std::optional<std::string> acc, std::optional<std::string> folder, std::int64_t limit = 500) {
    BodySearchRequest r{"word", std::move(acc), std::move(folder), limit, true};
    return r;
  };
  EXPECT_EQ(uids(req("a", std::nullopt)), (std::vector<std::string>{"2", "1"}));
  // With no account given, the folder value must still be bound to the folder condition. A wrong
  // parameter number would show here as other rows or none.
  EXPECT_EQ(uids(req(std::nullopt, "F")), (std::vector<std::string>{"3", "1"}));
  EXPECT_EQ(uids(req("b", "G")), (std::vector<std::string>{"4"}));
  // The limit cuts after sorting: the newest two of four remain.
  EXPECT_EQ(uids(req(std::nullopt, std::nullopt, 2)), (std::vector<std::string>{"4", "3"}));
  // Zero means no rows, while the negative limit below means no limit, as in SQLite.
  EXPECT_EQ(uids(req("a", "F", 0)), std::vector<std::string>{});
  EXPECT_EQ(uids(req(std::nullopt, std::nullopt, -1)).size(), 4u);
  EXPECT_EQ(*count_body_hits(conn(), req("b", std::nullopt)), 2);
  EXPECT_EQ(*count_body_hits(conn(), req(std::nullopt, "G")), 2);
  EXPECT_EQ(*count_body_hits(conn(), req("a", "G")), 1);
  EXPECT_EQ(*count_body_hits(conn(), req(std::nullopt, std::nullopt)), 4);
}

TEST_F(BodySearchTest, SyntaxErrorsAreTheDatabaseText) {
  put({"a", "F", "1"}, "word", std::nullopt, 1);
  auto hits = search_bodies(conn(), {"\"unbalanced"});
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().message, "unterminated string");
  // The count runs the same query text, so it must report the error and not answer zero.
  EXPECT_FALSE(count_body_hits(conn(), {"\"unbalanced"}));
  auto dangling = search_bodies(conn(), {"word AND"});
  ASSERT_FALSE(dangling);
  // The quoted part is empty because the parser reached the end of the query while expecting a
  // term after AND.
  EXPECT_EQ(dangling.error().message, "fts5: syntax error near \"\"");
}

TEST_F(BodySearchTest, BlankQueries) {
  EXPECT_TRUE(search_query_is_blank(""));
  // U+3000 is the ideographic space, so blank covers more than ASCII whitespace.
  EXPECT_TRUE(search_query_is_blank(" \t\u3000"));
  EXPECT_FALSE(search_query_is_blank(" a "));
}

struct HeaderCase {
  const char* name;
  std::optional<std::string> headers;
  const char* expected;  // fields 5..11 as written in the reply
  // Lets GoogleTest print a failing case by its name and not as raw bytes.
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class HitHeadersTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HitHeadersTest, Fields) {
  // Sets only the first four fields; fill_hit_headers has to supply the rest.
  BodySearchHit hit{"a", "f", "u", "s"};
  fill_hit_headers(hit, GetParam().headers);
  const std::string json = encode_search_hits({hit});
  const std::string prefix = R"([{"account_id":"a","folder":"f","uid":"u","snippet":"s",)";
  // Must be an ASSERT: once the prefix matches, the reply is long enough for the substr below,
  // which would throw on a shorter one.
  ASSERT_EQ(json.substr(0, prefix.size()), prefix);
  EXPECT_EQ(json.substr(prefix.size()), std::string(GetParam().expected) + "}]") << GetParam().name;
}

// Only strings under the exact names count: "to" is not "To", and a numeric From gives null.
// Stored text without a "headers" object comes back unchanged in headersJson; with one,
// headersJson is null. Attachments are written anew with sorted keys and no spaces, so {"z":1,
// "a":null} becomes {"a":null,"z":1}. A stored null gives the text "null", which differs from an
// absent list.
INSTANTIATE_TEST_SUITE_P(
    Cases, HitHeadersTest,
    ::testing::Values(
        HeaderCase{"missing", std::nullopt,
                   R"("subject":null,"fromH":null,"toH":null,"ccH":null,"dateH":null,"attachmentsJson":null,"headersJson":null)"},
        HeaderCase{"not_json", "{oops",
                   R"("subject":null,"fromH":null,"toH":null,"ccH":null,"dateH":null,"attachmentsJson":null,"headersJson":"{oops")"},
        HeaderCase{"not_object", "[1]",
                   R"("subject":null,"fromH":null,"toH":null,"ccH":null,"dateH":null,"attachmentsJson":null,"headersJson":"[1]")"},
        HeaderCase{"only_empty_attachments", R"({"attachments": []})",
                   R"("subject":null,"fromH":null,"toH":null,"ccH":null,"dateH":null,"attachmentsJson":"[]","headersJson":"{\"attachments\": []}")"},
        HeaderCase{"headers_with_types", R"({"headers":{"Subject":"Hi","From":5,"to":"x","Cc":"c","Date":"d"}})",
                   R"("subject":"Hi","fromH":null,"toH":null,"ccH":"c","dateH":"d","attachmentsJson":null,"headersJson":null)"},
        HeaderCase{"attachments_rewritten_sorted", R"({"headers":{"To":"t"},"attachments":[{"z":1, "a":null}]})",
                   R"("subject":null,"fromH":null,"toH":"t","ccH":null,"dateH":null,"attachmentsJson":"[{\"a\":null,\"z\":1}]","headersJson":null)"},
        HeaderCase{"attachments_null", R"({"headers":"x","attachments":null})",
                   R"("subject":null,"fromH":null,"toH":null,"ccH":null,"dateH":null,"attachmentsJson":"null","headersJson":"{\"headers\":\"x\",\"attachments\":null}")"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(BodySearchTest, HitWithoutBodyRowHasNoHeadersAndSortsLastByDate) {
  // An index row whose body row is gone (written directly, as an older file may hold).
  ASSERT_TRUE(conn().exec(
      "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES ('a','F','9','word','')"));
  put({"a", "F", "1"}, "word", R"({"headers":{"Subject":"S"}})", 5);
  BodySearchRequest r{"word"};
  r.by_date = true;
  auto hits = search_bodies(conn(), r);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].subject, "S");
  // The row has no fetch time to sort by, and it must still be listed after the dated one, not
  // dropped for lack of a body.
  EXPECT_EQ((*hits)[1].uid, "9");
  EXPECT_EQ((*hits)[1].headers_json, std::nullopt);
  EXPECT_EQ(*count_body_hits(conn(), {"word"}), 2);
}

TEST_F(BodySearchTest, BackfillFillsOnlyAnEmptyIndex) {
  put({"a", "F", "1"}, "one", std::nullopt, 1);
  // Has no plain text, so its indexed words must come from the HTML and the attachment name.
  put({"a", "F", "2"}, std::nullopt, R"({"attachments":[{"filename":"report.pdf"}]})", 1, "<p>two</p>");
  put({"a", "F", "3"}, " ", std::nullopt, 1);  // nothing to index
  put({"a", "F", "4"}, std::nullopt, "\"tombstone\"", 1);
  // A body that does not decompress counts as absent.
  ASSERT_TRUE(conn().exec("INSERT INTO bodies (account_id, folder, uid, html_gz, fetched_at) VALUES ('a','F','5',x'00',1)"));
  EXPECT_EQ(*backfill_body_index(conn()), 0);  // not empty

  // Empties the index but keeps the bodies, which is the state the rebuild is for.
  ASSERT_TRUE(conn().exec("DELETE FROM bodies_fts"));
  auto n = backfill_body_index(conn());
  ASSERT_TRUE(n) << n.error().message;
  // Bodies 1 and 2. The blank 3, the bodiless 4 and the unreadable 5 are passed over without
  // failing the run.
  EXPECT_EQ(*n, 2);
  // The name is split at the dot, so "report" alone finds report.pdf.
  EXPECT_EQ(uids({"report"}), (std::vector<std::string>{"2"}));
  EXPECT_EQ(*backfill_body_index(conn()), 0);
  // The rebuilt rows are known by key: a new put replaces them.
  put({"a", "F", "1"}, "uno", std::nullopt, 2);
  // Still two: without the key link the new text would have been added as a third row and "one"
  // would still match.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts"), 2);
  EXPECT_EQ(uids({"one"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace velto::offline
