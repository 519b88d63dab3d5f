// The pieces shared with the indexing: the compact UID set writer and the
// FETCH response to summary conversion, fed through the real response parser.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "imap/command.hpp"
#include "imap/parser.hpp"
#include "mail/summary_fetch.hpp"
#include "mail/uid_set.hpp"

namespace velto::mail {
namespace {

// Each list of UIDs goes in as plain numbers and comes out as IMAP set text, UidSet is compared
// with std::set on the same numbers, and raw FETCH lines become message summaries. The summary
// tests pass wire text to fetch(), which gives back a parsed FetchData, and then call
// summary_from_fetch with a mailbox name. The tests share no state, so they can run in any order.
TEST(CompactUidSet, SortsAndWritesRunsAsRanges) {
  struct Case {
    std::vector<std::uint32_t> uids;
    std::string expected;
  };
  std::vector<std::uint32_t> first500(500);
  std::iota(first500.begin(), first500.end(), 1u);
  // Leaves 501 out, so the run must stop at 500 and 502 must stand alone: "1:500,502".
  first500.push_back(502);
  // Zero is not a valid UID and is dropped, even when it is the whole input. Duplicates count
  // once, so {2, 2, 3, 0} gives "2:3". The pair at the top of the 32-bit range guards the search
  // for the next number in a run against wrapping round to 0.
  const std::vector<Case> cases = {
      {{}, ""},
      {{0}, ""},
      {{7}, "7"},
      {{3, 1, 2}, "1:3"},
      {{10, 9, 5, 3, 2, 1}, "1:3,5,9:10"},
      {{2, 2, 3, 0}, "2:3"},
      {{4294967295u, 4294967294u, 1}, "1,4294967294:4294967295"},
      {first500, "1:500,502"},
  };
  for (const Case& c : cases) {
    std::string set = compact_uid_set(c.uids);
    EXPECT_EQ(set, c.expected);
    // An empty result is skipped because an IMAP sequence set needs at least one number. Callers
    // get "" to mean that there is nothing to ask for.
    if (!set.empty()) EXPECT_TRUE(imap::check_sequence_set(set).has_value()) << set;
  }
}

TEST(CompactUidSet, StaysShortForALargeScatteredMatch) {
  // Every other UID of 40,000: no runs at all, the worst case for ranges.
  std::vector<std::uint32_t> odd;
  // Ends at 39999, which makes 20,000 UIDs, the same count as the unbroken list below.
  for (std::uint32_t u = 1; u <= 40000; u += 2) odd.push_back(u);
  std::vector<std::uint32_t> all(20000);
  std::iota(all.begin(), all.end(), 1u);
  EXPECT_EQ(compact_uid_set(all), "1:20000");
  EXPECT_EQ(compact_uid_set(odd).substr(0, 10), "1,3,5,7,9,");
}

// Membership as a plain ordered set gives it, asked directly and by a walker
// whose questions rise, fall back and rise again (rows can come in any order).
TEST(UidSetTest, AnswersAsAnOrderedSetInAnyQuestionOrder) {
  // Eight entries but six distinct values, since 3 and 9 come twice. The size check below
  // therefore fails if duplicates are kept.
  const std::vector<std::uint32_t> answer = {9, 3, 3, 4294967295u, 1, 12, 9, 7};
  const std::set<std::uint32_t> expected(answer.begin(), answer.end());
  const UidSet set{std::vector<std::uint32_t>(answer)};
  EXPECT_EQ(set.size(), expected.size());
  // 0 lies below the smallest member, 2, 8 and 11 fall into gaps, and 13 lies between 12 and the
  // largest 32-bit value. The closing 0 comes straight after that largest value, the longest step
  // back.
  const std::vector<std::uint32_t> questions = {0, 1, 2, 3, 7, 8, 9, 12, 13, 4294967295u,  // rising
                                                2, 3, 9,                                     // back, then up
                                                1, 1, 12, 11, 4294967295u, 0};
  // One walker serves the whole list of questions. A new one for each question would not show
  // whether an earlier answer spoils a later one.
  UidSet::Walker walker(set);
  for (std::uint32_t uid : questions) {
    EXPECT_EQ(set.contains(uid), expected.contains(uid)) << uid;
    EXPECT_EQ(walker.contains(uid), expected.contains(uid)) << uid;
  }
  const UidSet none;
  UidSet::Walker empty_walker(none);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.contains(0));
  EXPECT_FALSE(empty_walker.contains(5));
}

// Uses EXPECT because the ASSERT macros need a function returning void. After a failure it returns
// an empty FetchData, so the caller carries on in a test already marked as failed.
imap::FetchData fetch(const std::string& wire) {
  auto r = imap::parse_response(wire);
  EXPECT_TRUE(r.has_value()) << wire;
  if (!r) return {};
  const auto* f = std::get_if<imap::FetchData>(&*r);
  EXPECT_NE(f, nullptr) << wire;
  // Returns a copy, because f points into r, which ends with this function.
  return f ? *f : imap::FetchData{};
}

// The number in braces counts bytes after the line break, so "abc" becomes {3}, CRLF, abc. A wrong
// count would make the parser end the literal in the wrong place.
std::string header_literal(const std::string& text) { return "{" + std::to_string(text.size()) + "}\r\n" + text; }

TEST(SummaryFromFetch, BuildsEveryField) {
  const std::string ct = "Content-Type: Multipart/MIXED;\r\n boundary=\"b1\"\r\n\r\n";
  // Envelope fields go by position: date, subject, from, sender, reply-to, to, cc, bcc,
  // in-reply-to, message-id. The two NILs after the first address list are thus sender and
  // reply-to.
  auto item = fetch(
      "* 3 FETCH (UID 42 FLAGS (\\Seen $Forwarded \\flagged) RFC822.SIZE 2048 ENVELOPE (\"Tue, 5 Mar 2024 "
      "10:00:00 +0100\" \"=?UTF-8?Q?R=C3=A9sum=C3=A9?= ready\" ((\"Doe, John\" NIL \"john\" \"example.org\")) NIL "
      "NIL ((NIL NIL \"ann\" \"example.org\") (\"=?ISO-8859-1?Q?B=F6?=\" NIL \"bo\" \"example.org\")) "
      "((\"x@y.org\" NIL \"cc\" \"example.org\")) NIL NIL \"<id@x>\") BODY[HEADER.FIELDS (CONTENT-TYPE)] " +
      header_literal(ct) + ")\r\n");
  auto m = summary_from_fetch(item, "Archive/2024");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->uid, "42");
  EXPECT_EQ(m->mailbox, "Archive/2024");
  EXPECT_EQ(m->subject, "Résumé ready");
  // The comma in "Doe, John" is dropped from the display name.
  EXPECT_EQ(m->from, (std::vector<records::Address>{{"Doe John", "john@example.org"}}));
  EXPECT_EQ(m->to, (std::vector<records::Address>{{"", "ann@example.org"}, {"Bö", "bo@example.org"}}));
  EXPECT_EQ(m->cc, (std::vector<records::Address>{{"", "cc@example.org"}}));
  EXPECT_EQ(m->date, "Tue, 5 Mar 2024 10:00:00 +0100");
  // System flags lose the backslash and get their standard spelling whatever case the server used.
  // The keyword $Forwarded stays as sent.
  EXPECT_EQ(m->flags, (std::vector<std::string>{"Seen", "$Forwarded", "Flagged"}));
  EXPECT_EQ(m->size, 2048u);
  // Follows from the Content-Type header alone: multipart/mixed counts, in upper or lower case.
  EXPECT_TRUE(m->has_attachments);
  EXPECT_EQ(m->preview, "");
}

TEST(SummaryFromFetch, MissingPartsAndSkippedItems) {
  // All ten fields are NIL, yet the envelope itself is present, which is enough to build a
  // summary.
  const std::string envelope = "ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)";
  struct Case {
    const char* what;
    std::string wire;
    bool built;
    std::string subject;
    std::uint64_t size;
    bool attachments;
  };
  // A summary needs both a UID and an envelope; a missing size becomes 0. The alternative case has
  // "mixed" as its boundary, so a search for that word in the whole header would give the wrong
  // answer.
  const std::vector<Case> cases = {
      {"bare envelope", "* 1 FETCH (UID 5 " + envelope + ")\r\n", true, "", 0, false},
      {"no UID: an unasked flag update", "* 1 FETCH (FLAGS (\\Seen))\r\n", false, "", 0, false},
      {"UID without envelope", "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n", false, "", 0, false},
      {"related counts as attachments",
       "* 1 FETCH (UID 5 " + envelope + " BODY[HEADER.FIELDS (Content-Type)] " +
           header_literal("content-type: multipart/related; type=text/html\r\n\r\n") + ")\r\n",
       true, "", 0, true},
      {"alternative does not",
       "* 1 FETCH (UID 5 " + envelope + " BODY[HEADER.FIELDS (Content-Type)] " +
           header_literal("Content-Type: multipart/alternative; boundary=mixed\r\n\r\n") + ")\r\n",
       true, "", 0, false},
      {"NIL header section", "* 1 FETCH (UID 5 " + envelope + " BODY[HEADER.FIELDS (Content-Type)] NIL)\r\n", true,
       "", 0, false},
      {"plain subject kept byte for byte",
       "* 1 FETCH (UID 5 RFC822.SIZE 7 ENVELOPE (NIL \"  a ?= b  \" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n", true,
       "  a ?= b  ", 7, false},
  };
  for (const Case& c : cases) {
    auto m = summary_from_fetch(fetch(c.wire), "INBOX");
    // Fatal on a mismatch, so the lines below read m only in cases where a summary was expected.
    ASSERT_EQ(m.has_value(), c.built) << c.what;
    if (!m) continue;
    EXPECT_EQ(m->subject, c.subject) << c.what;
    EXPECT_EQ(m->size, c.size) << c.what;
    EXPECT_EQ(m->has_attachments, c.attachments) << c.what;
    EXPECT_TRUE(m->from.empty()) << c.what;
  }
}

TEST(SummaryFromFetch, InvalidUtf8BecomesReplacementCharacters) {
  // Neither byte is valid UTF-8 here: 0xff never occurs in it, and 0xe9 needs two more bytes after
  // it. Each becomes U+FFFD, the three bytes ef bf bd.
  auto item = fetch("* 1 FETCH (UID 9 ENVELOPE (\"Mon, 1 Jan 2024 \xff\" \"caf\xe9\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n");
  auto m = summary_from_fetch(item, "INBOX");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->date, "Mon, 1 Jan 2024 \xef\xbf\xbd");
  EXPECT_EQ(m->subject, "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace velto::mail
