// Framing of the response stream: literals split anywhere across reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/parser.hpp"

namespace velto::imap {
namespace {

// Checks that a stream of IMAP bytes is cut into whole responses however the reads divide it.
// feed() adds bytes, and next() returns one complete response, an empty optional when more bytes
// are needed, or an error. Draining repeats next() until it gets either of the last two; it must
// stop on an error as well, since a failed framer keeps failing and the loop would not end. A
// "{n}" at the end of a line makes the next n bytes data, so line breaks among them end nothing.
std::vector<std::string> drain(ResponseFramer& f) {
  std::vector<std::string> out;
  for (;;) {
    auto r = f.next();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    if (!r || !*r) return out;
    out.push_back(std::move(**r));
  }
}

// The literal in the second response is the five bytes "IN{3}", which look like an announcement
// themselves; taken as one, they would swallow the start of the next response. The third response
// holds two literals, the first of them empty.
const std::string kStream =
    "* 1 FETCH (UID 7 BODY[] {11}\r\nhello\r\nworld RFC822.SIZE 11)\r\n"
    "* LIST () \"/\" {5}\r\nIN{3}\r\n"
    "* 2 FETCH (BODY[1] {0}\r\n BODY[2] {3}\r\nabc)\r\n"
    "a1 OK done\r\n";

TEST(ResponseFramer, OneFeedYieldsEveryResponse) {
  ResponseFramer f;
  f.feed(kStream);
  auto got = drain(f);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "* 1 FETCH (UID 7 BODY[] {11}\r\nhello\r\nworld RFC822.SIZE 11)\r\n");
  EXPECT_EQ(got[1], "* LIST () \"/\" {5}\r\nIN{3}\r\n");
  EXPECT_EQ(got[3], "a1 OK done\r\n");
  EXPECT_EQ(f.pending(), 0u);
}

// Every split point of the stream, fed in two pieces, yields the same responses.
TEST(ResponseFramer, EverySplitPointGivesTheSameResponses) {
  ResponseFramer whole;
  whole.feed(kStream);
  auto expected = drain(whole);
  // Both ends are included, so an empty first or second piece is covered too.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    ResponseFramer f;
    f.feed(kStream.substr(0, cut));
    // Draining between the pieces makes the framer stop in the middle of a line or literal and
    // resume there.
    auto got = drain(f);
    f.feed(kStream.substr(cut));
    auto rest = drain(f);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected) << "cut at " << cut;
  }
}

TEST(ResponseFramer, ByteByByte) {
  ResponseFramer f;
  std::vector<std::string> got;
  for (char c : kStream) {
    f.feed(std::string_view(&c, 1));
    auto more = drain(f);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got.size(), 4u);
}

TEST(ResponseFramer, IncompleteLiteralWaits) {
  ResponseFramer f;
  f.feed("* 1 FETCH (BODY[] {10}\r\n12345");
  auto r = f.next();
  ASSERT_TRUE(r.has_value());
  // Waiting is not an error: the result holds a value, and that value is empty.
  EXPECT_FALSE(r->has_value());
  f.feed("67890)\r\n");
  r = f.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "* 1 FETCH (BODY[] {10}\r\n1234567890)\r\n");
}

TEST(ResponseFramer, LimitsRefuseOversizedInput) {
  struct Case {
    const char* name;
    // In order: the longest line, the longest literal and the largest whole response.
    FramerLimits limits;
    std::string input;
  };
  // A literal is refused on its announcement, before its data arrives, and an overlong line
  // without waiting for its end. In the last case the 24-byte line and the 30 announced bytes each
  // fit their own limit, but together they exceed 40.
  const Case cases[] = {
      {"literal above the limit", {64, 16, 1024}, "* 1 FETCH (BODY[] {17}\r\n"},
      {"announced size beyond 64 bits", {64, 16, 1024}, "* 1 FETCH (BODY[] {99999999999999999999}\r\n"},
      {"line above the limit", {8, 16, 1024}, "* OK this line is long\r\n"},
      {"line above the limit without end", {8, 16, 1024}, "* OK this line is long"},
      {"response above the limit", {64, 64, 40}, "* 1 FETCH (BODY[] {30}\r\n"},
  };
  for (const Case& c : cases) {
    ResponseFramer f(c.limits);
    f.feed(c.input);
    auto r = f.next();
    // An announcement too large to parse is not a literal: the line is a
    // response by itself and the parser refuses it later.
    if (std::string_view(c.name) == "announced size beyond 64 bits") {
      ASSERT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::parse) << c.name;
    EXPECT_FALSE(f.next().has_value()) << c.name << ": a failed framer stays failed";
  }
}

// Many responses in one read, then a literal that straddles the next reads:
// the framer drops consumed bytes in batches and must keep its place.
TEST(ResponseFramer, ManyResponsesThenALiteralAcrossReads) {
  std::string bulk;
  for (int i = 1; i <= 8000; ++i) bulk += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + ")\r\n";
  std::string literal(100000, 'x');
  std::string tail = "* 1 FETCH (BODY[] {" + std::to_string(literal.size()) + "}\r\n" + literal + ")\r\na1 OK\r\n";
  ResponseFramer f;
  // The announcement line takes 28 bytes, so this read ends 22 bytes into the literal.
  f.feed(bulk + tail.substr(0, 50));
  auto got = drain(f);
  ASSERT_EQ(got.size(), 8000u);
  EXPECT_EQ(got.back(), "* 8000 FETCH (UID 8000)\r\n");
  for (std::size_t pos = 50; pos < tail.size(); pos += 4096) {
    f.feed(tail.substr(pos, 4096));
    auto more = drain(f);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(got.size(), 8002u);
  // The 7 bytes taken off are the closing "a1 OK" line with its CRLF.
  EXPECT_EQ(got[8000].size(), tail.size() - 7);
  EXPECT_EQ(got[8001], "a1 OK\r\n");
  EXPECT_EQ(f.pending(), 0u);
}

TEST(ResponseFramer, BareLineFeedEndsALine) {
  ResponseFramer f;
  f.feed("* 3 EXISTS\n* 1 RECENT\r\n");
  auto got = drain(f);
  ASSERT_EQ(got.size(), 2u);
  // The response keeps the line end it came with; no CR is added.
  EXPECT_EQ(got[0], "* 3 EXISTS\n");
}

}  // namespace
}  // namespace velto::imap
