/*
 * Checks UTF-8 validation, repair, conversion to and from UTF-16, and finding character
 * boundaries. Validation reports where the first bad sequence starts and how long it is; repair
 * puts one U+FFFD in place of each such sequence.
 */
#include <gtest/gtest.h>

#include "base/utf8.hpp"

using namespace velto::utf8;

// A missing error_len means the input ended inside a sequence that more bytes could still
// complete. In "a\xe2\x82x" the x breaks off a good start, so the length is 2.
TEST(Utf8, ValidateReportsFirstBadSequence) {
  struct Case { std::string in; bool ok; std::size_t valid_up_to; std::optional<std::size_t> error_len; };
  const Case cases[] = {
      {"", true, 0, {}},
      {"caf\xc3\xa9", true, 0, {}},
      {"\xf0\x9f\x98\x80", true, 0, {}},
      {"ab\xff", false, 2, 1},
      {"ab\xc3", false, 2, std::nullopt},            // cut short at the end
      {"\xc0\xaf", false, 0, 1},                    // overlong
      {"\xed\xa0\x80", false, 0, 1},                // surrogate
      {"a\xe2\x82x", false, 1, 2},
      {"0123456789abcdef\xff", false, 16, 1},  // past two ASCII words
  };
  for (const auto& c : cases) {
    auto e = validate(c.in);
    EXPECT_EQ(!e.has_value(), c.ok) << c.in;
    if (e) {
      EXPECT_EQ(e->valid_up_to, c.valid_up_to);
      EXPECT_EQ(e->error_len, c.error_len);
    }
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(to_lossy("a\xe2\x82x"), "a\xEF\xBF\xBDx");
  EXPECT_EQ(to_lossy("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_lossy("ok"), "ok");
  // Long runs: ASCII words, a valid sequence and a bad byte past them.
  EXPECT_EQ(to_lossy("01234567\xc3\xa9" "89abcdefgh\xff" "tail-of-the-text"),
            "01234567\xc3\xa9" "89abcdefgh\xEF\xBF\xBD" "tail-of-the-text");
  EXPECT_EQ(to_lossy("0123456789abcdef\xe2\x82"), "0123456789abcdef\xEF\xBF\xBD");
}

TEST(Utf8, Utf16RoundTripAndBoundaries) {
  // The a is at byte 0, é at 1 and 2, the emoji at 3 to 6, so index 2 falls back to 1 and 100 to
  // the size, 7.
  std::string s = "a\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(to_utf16(s), u"a\u00e9\U0001F600");
  EXPECT_EQ(from_utf16(to_utf16(s)), s);
  EXPECT_EQ(from_utf16(std::u16string(1, u'\xd800')), "\xEF\xBF\xBD");
  EXPECT_EQ(floor_char_boundary(s, 2), 1u);  // never cuts é in two
  EXPECT_EQ(floor_char_boundary(s, 3), 3u);
  EXPECT_EQ(floor_char_boundary(s, 100), s.size());
}
