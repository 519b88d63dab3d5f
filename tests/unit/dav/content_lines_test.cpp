// Content lines of iCalendar and vCard text: unfolding, splitting, escapes, folding.
#include "dav/content_lines.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velto::dav {
namespace {

using Lines = std::vector<std::string>;

struct UnfoldCase {
  const char* name;
  friend void PrintTo(const UnfoldCase& c, std::ostream* os) { *os << c.name; }
  std::string input;
  Lines expected;
};

class UnfoldTest : public ::testing::TestWithParam<UnfoldCase> {};

TEST_P(UnfoldTest, GivesLogicalLines) { EXPECT_EQ(unfold_lines(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, UnfoldTest,
    ::testing::Values(
        UnfoldCase{"crlf", "A:1\r\nB:2\r\n", {"A:1", "B:2"}},
        UnfoldCase{"lf_only", "A:1\nB:2\n", {"A:1", "B:2"}},
        UnfoldCase{"cr_cr_lf", "A:1\r\r\nB:2\r\r\n", {"A:1", "B:2"}},
        UnfoldCase{"no_final_break", "A:1\r\nB:2", {"A:1", "B:2"}},
        UnfoldCase{"blank_lines_between", "A:1\r\n\r\n\r\nB:2\r\n", {"A:1", "B:2"}},
        UnfoldCase{"blank_line_does_not_end_continuation", "A:1\r\n\r\n 2\r\n", {"A:12"}},
        UnfoldCase{"space_continuation", "SUMMARY:ab\r\n cd\r\n", {"SUMMARY:abcd"}},
        UnfoldCase{"two_spaces_keep_one", "SUMMARY:ab\r\n  cd\r\n", {"SUMMARY:ab cd"}},
        UnfoldCase{"tab_continuation_loses_tab", "SUMMARY:ab\r\n\tcd\r\n", {"SUMMARY:abcd"}},
        UnfoldCase{"first_line_led_by_space_stays", "\r\n X:1\r\n 2\r\n", {" X:12"}},
        UnfoldCase{"cr_inside_stays", "A:x\ry\r\n", {"A:x\ry"}},
        UnfoldCase{"empty_text", "", {}},
        UnfoldCase{"only_breaks", "\r\n\r\n\n", {}},
        UnfoldCase{"folded_utf8", "A:\xC3\r\n \xA9\r\n", {"A:\xC3\xA9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitUnquoted, SeparatorsInsideQuotesDoNotSplit) {
  const auto pieces = split_unquoted(R"(ATTENDEE;CN="Doe, John; Jr.";ROLE=CHAIR)", ';');
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "ATTENDEE");
  EXPECT_EQ(pieces[1], R"(CN="Doe, John; Jr.")");
  EXPECT_EQ(pieces[2], "ROLE=CHAIR");
}

TEST(SplitUnquoted, EdgePieces) {
  EXPECT_EQ(split_unquoted("", ',').size(), 1u);
  EXPECT_EQ(split_unquoted("", ',')[0], "");
  const auto trailing = split_unquoted("a,", ',');
  ASSERT_EQ(trailing.size(), 2u);
  EXPECT_EQ(trailing[1], "");
  // A backslash protects nothing here.
  EXPECT_EQ(split_unquoted(R"(a\,b)", ',').size(), 2u);
}

TEST(SplitEscaped, EscapedSeparatorStaysInPiece) {
  const auto pieces = split_escaped(R"(Doe\;Smith;John;;\\;x)", ';');
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0], R"(Doe\;Smith)");
  EXPECT_EQ(pieces[1], "John");
  EXPECT_EQ(pieces[2], "");
  EXPECT_EQ(pieces[3], R"(\\)");
  EXPECT_EQ(pieces[4], "x");
  const auto lone = split_escaped("a\\", ';');
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0], "a\\");
}

TEST(ParseContentLine, LowerCaseNameIsUppercased) {
  const std::string line = "summary:Hello World";
  const ContentLine cl = parse_content_line(line);
  EXPECT_EQ(cl.name, "SUMMARY");
  EXPECT_TRUE(cl.params.empty());
  EXPECT_EQ(cl.value, "Hello World");
}

TEST(ParseContentLine, QuotedTzidAndValueParameters) {
  const std::string line = R"(DTSTART;TZID="Europe/Berlin";value=date-time:20240115T100000)";
  const ContentLine cl = parse_content_line(line);
  EXPECT_EQ(cl.name, "DTSTART");
  ASSERT_NE(cl.param("TZID"), nullptr);
  EXPECT_EQ(*cl.param("TZID"), "Europe/Berlin");
  ASSERT_NE(cl.param("VALUE"), nullptr);
  EXPECT_EQ(*cl.param("VALUE"), "date-time");
  EXPECT_EQ(cl.value, "20240115T100000");
}

TEST(ParseContentLine, LineWithoutColonIsItsOwnName) {
  const std::string line = "garbage;x=1";
  const ContentLine cl = parse_content_line(line);
  EXPECT_EQ(cl.name, "garbage;x=1");
  EXPECT_TRUE(cl.params.empty());
  EXPECT_EQ(cl.value, "");
}

TEST(ParseContentLine, QuotedColonAndSeparatorsInParameter) {
  const std::string line = R"(ATTENDEE;CN="Doe, John; Jr.";ROLE=CHAIR:MAILTO:john@example.com)";
  const ContentLine cl = parse_content_line(line);
  EXPECT_EQ(cl.name, "ATTENDEE");
  EXPECT_EQ(*cl.param("CN"), "Doe, John; Jr.");
  EXPECT_EQ(*cl.param("ROLE"), "CHAIR");
  EXPECT_EQ(cl.value, "MAILTO:john@example.com");

  const std::string with_url = R"(ATTACH;X-URL="http://h/a:b":data:x)";
  const ContentLine u = parse_content_line(with_url);
  EXPECT_EQ(*u.param("X-URL"), "http://h/a:b");
  EXPECT_EQ(u.value, "data:x");
}

TEST(ParseContentLine, RepeatedParameterKeepsLastAndBarePieceIgnored) {
  const std::string line = "TEL;type=work;TYPE=cell;WORK;x-a=\"\"q\"\":1";
  const ContentLine cl = parse_content_line(line);
  EXPECT_EQ(cl.params.size(), 2u);
  EXPECT_EQ(*cl.param("TYPE"), "cell");
  EXPECT_EQ(*cl.param("X-A"), "q");
  EXPECT_EQ(cl.param("WORK"), nullptr);
  EXPECT_EQ(cl.value, "1");
}

TEST(ParseContentLine, ValueKeepsEverythingAfterFirstColon) {
  const std::string line = "URL: http://x:80/ ";
  EXPECT_EQ(parse_content_line(line).value, " http://x:80/ ");
  const std::string empty = "X:";
  EXPECT_EQ(parse_content_line(empty).value, "");
}

struct EscapeCase {
  const char* name;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
  std::string raw;
  std::string escaped;
};

class UnescapeTest : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(UnescapeTest, Decodes) { EXPECT_EQ(unescape_text(GetParam().escaped), GetParam().raw); }
INSTANTIATE_TEST_SUITE_P(
    Table, UnescapeTest,
    ::testing::Values(EscapeCase{"comma", "a,b", R"(a\,b)"}, EscapeCase{"semicolon", "a;b", R"(a\;b)"},
                      EscapeCase{"backslash", R"(a\b)", R"(a\\b)"}, EscapeCase{"lower_n", "a\nb", R"(a\nb)"},
                      EscapeCase{"upper_n", "a\nb", R"(a\Nb)"}, EscapeCase{"other_letter", "axb", R"(a\xb)"},
                      EscapeCase{"final_backslash", "ab\\", "ab\\"},
                      EscapeCase{"escaped_utf8", "a\xC3\xA9", "a\\\xC3\xA9"},
                      EscapeCase{"colon_untouched", "a:b\"", "a:b\""}),
    [](const auto& info) { return std::string(info.param.name); });

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(EscapeTest, Encodes) { EXPECT_EQ(escape_text(GetParam().raw), GetParam().escaped); }
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(EscapeCase{"comma", "a,b", R"(a\,b)"}, EscapeCase{"semicolon", "a;b", R"(a\;b)"},
                      EscapeCase{"backslash", R"(a\b)", R"(a\\b)"}, EscapeCase{"lf", "a\nb", R"(a\nb)"},
                      EscapeCase{"crlf_lines", "one\r\ntwo\r\nthree", R"(one\ntwo\nthree)"},
                      EscapeCase{"colon_and_quote", "a:\"b\"", "a:\"b\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeText, RoundTripsThroughUnescape) {
  const std::string text = "Line one, with; all \\ the\nodd ones: \"q\"";
  EXPECT_EQ(unescape_text(escape_text(text)), text);
}

std::string fold(std::string_view line) {
  std::string out;
  fold_line(out, line);
  return out;
}

// Splits folded output into physical lines (without their CR LF).
std::vector<std::string> physical_lines(const std::string& folded) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < folded.size()) {
    const std::size_t end = folded.find("\r\n", pos);
    out.push_back(folded.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

TEST(FoldLine, SeventyFiveOctetsStayOnOneLine) {
  const std::string line(75, 'a');
  EXPECT_EQ(fold(line), line + "\r\n");
}

TEST(FoldLine, SeventySixOctetsBreakBeforeTheLast) {
  const std::string line = std::string(75, 'a') + "b";
  EXPECT_EQ(fold(line), std::string(75, 'a') + "\r\n b\r\n");
}

TEST(FoldLine, EmptyLineIsJustABreak) { EXPECT_EQ(fold(""), "\r\n"); }

TEST(FoldLine, AppendsToExistingOutput) {
  std::string out = "BEGIN:X\r\n";
  fold_line(out, "A:1");
  EXPECT_EQ(out, "BEGIN:X\r\nA:1\r\n");
}

TEST(FoldLine, MultiByteCharactersAreNeverSplit) {
  struct Case {
    std::string ch;  // one character
    std::size_t repeat;
  };
  for (const Case& c : {Case{"\xC3\xA9", 100}, Case{"\xE2\x82\xAC", 80}, Case{"\xF0\x9F\x98\x80", 70}}) {
    std::string line = "X:";
    for (std::size_t i = 0; i < c.repeat; ++i) line += c.ch;
    const std::string folded = fold(line);
    const auto lines = physical_lines(folded);
    ASSERT_GT(lines.size(), 1u) << c.ch;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 75u);
      if (i > 0) {
        EXPECT_EQ(lines[i].front(), ' ');
      }
      // Each physical line must be whole characters: after the leading "X:" or
      // space, its length is a multiple of the character's width.
      const std::size_t text = lines[i].size() - (i == 0 ? 2 : 1);
      EXPECT_EQ(text % c.ch.size(), 0u) << "line " << i << " of " << c.ch.size() << "-octet chars";
    }
    // Unfolding restores the logical line.
    const auto back = unfold_lines(folded);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], line);
  }
}

TEST(FoldLine, FirstLineFillsUpToCharacterBoundary) {
  // 74 ASCII octets then a two-octet character: it does not fit in the first
  // line (76 > 75), so it moves whole to the continuation.
  const std::string line = std::string(74, 'a') + "\xC3\xA9";
  EXPECT_EQ(fold(line), std::string(74, 'a') + "\r\n \xC3\xA9\r\n");
}

TEST(FoldLine, ContinuationCarriesSeventyFourOctets) {
  const std::string line(75 + 74 + 1, 'z');
  const auto lines = physical_lines(fold(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 75u);
  EXPECT_EQ(lines[1], " " + std::string(74, 'z'));
  EXPECT_EQ(lines[2], " z");
}

TEST(FoldLine, StrayBytesCountAsOneOctet) {
  const std::string line = std::string(74, 'a') + "\xC3" + "b";
  EXPECT_EQ(fold(line), std::string(74, 'a') + "\xC3\r\n b\r\n");
}

struct MailtoCase {
  const char* name;
  friend void PrintTo(const MailtoCase& c, std::ostream* os) { *os << c.name; }
  std::string input;
  std::string expected;
};
class StripMailtoTest : public ::testing::TestWithParam<MailtoCase> {};
TEST_P(StripMailtoTest, Strips) { EXPECT_EQ(strip_mailto(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Table, StripMailtoTest,
    ::testing::Values(MailtoCase{"capitals_and_spaces", "  MAILTO:a@example.com \t", "a@example.com"},
                      MailtoCase{"mixed_case", "MailTo:b@x", "b@x"}, MailtoCase{"bare_prefix", "mailto:", ""},
                      MailtoCase{"no_prefix", " c@x ", "c@x"}, MailtoCase{"short", "mail", "mail"},
                      MailtoCase{"unicode_spaces", "\xC2\xA0mailto:d@x\xE3\x80\x80", "d@x"},
                      MailtoCase{"other_scheme", "tel:123", "tel:123"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimUnicodeWs, KeepsStrayBytesAndInnerSpace) {
  EXPECT_EQ(trim_unicode_ws(" \xE2\x80\x83x y\n"), "x y");
  EXPECT_EQ(trim_unicode_ws("\x80 "), "\x80");
  EXPECT_EQ(trim_unicode_ws(" \xC2"), "\xC2");
  EXPECT_EQ(trim_unicode_ws("   "), "");
}

}  // namespace
}  // namespace velto::dav
