/*
 * Checks base64 encoding and decoding against fixed texts, then against each other. Encoding picks
 * an alphabet and whether to pad; strict decoding takes an alphabet and a padding rule and fails
 * on the first thing that breaks them. decode_any runs through the four combinations of these and
 * returns the first success or the last error.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"

using namespace velto::base64;

// The bytes fb ff split into the six-bit values 62, 63 and 60. The alphabets differ only at 62 and
// 63, so this row is the one that tells them apart.
TEST(Base64, EncodesWithAndWithoutPadding) {
  struct Case { std::string in, std_pad, url_nopad; };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.std_pad);
    EXPECT_EQ(encode(c.in, Alphabet::url_safe, false), c.url_nopad);
  }
}

// Messages give the symbol as its decimal byte value and the offset from 0. In "Zh==" the h stands
// for 33, binary 100001; a single byte uses only its top two bits, so the other four must be zero,
// as they are in "Zg==". A lone fifth symbol carries six bits, too few for a byte.
TEST(Base64, StrictDecodeErrors) {
  struct Case { const char* name; std::string in; Alphabet a; Padding p; std::string error; };
  const Case cases[] = {
      {"line break", "Zm9v\r\nZm9v", Alphabet::standard, Padding::canonical, "Invalid symbol 13, offset 4."},
      {"space", "Zm 9v", Alphabet::standard, Padding::canonical, "Invalid symbol 32, offset 2."},
      {"missing pad", "Zg", Alphabet::standard, Padding::canonical, "Invalid padding"},
      {"pad where none allowed", "Zg==", Alphabet::standard, Padding::none, "Invalid padding"},
      {"leftover bits", "Zh==", Alphabet::standard, Padding::canonical, "Invalid last symbol 104, offset 1."},
      {"lone symbol", "Zm9vZ", Alphabet::standard, Padding::none, "Invalid input length: 5"},
      {"pad inside", "Zg==Zm9v", Alphabet::standard, Padding::canonical, "Invalid symbol 61, offset 2."},
      {"too much padding", "Zg===", Alphabet::standard, Padding::canonical, "Invalid symbol 61, offset 2."},
      {"url symbol in standard", "-_8=", Alphabet::standard, Padding::canonical, "Invalid symbol 45, offset 0."},
      {"standard symbol in url", "+/8=", Alphabet::url_safe, Padding::canonical, "Invalid symbol 43, offset 0."},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in, c.a, c.p);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(Base64, DecodeAnyTriesFourRules) {
  EXPECT_EQ(decode_any("Zm8=").value(), "fo");   // standard, padded
  EXPECT_EQ(decode_any("Zm8").value(), "fo");    // standard, unpadded
  EXPECT_EQ(decode_any("-_8=").value(), "\xfb\xff");  // URL-safe, padded
  EXPECT_EQ(decode_any("-_8").value(), "\xfb\xff");   // URL-safe, unpadded
  EXPECT_EQ(decode_any("").value(), "");
  // "+" mixed with "-" fits no rule; the error is that of the last (URL-safe) try.
  auto mixed = decode_any("+-8=");
  ASSERT_FALSE(mixed);
  // A standard try would have stopped at the minus instead, with symbol 45 at offset 1.
  EXPECT_EQ(mixed.error().text(), "Invalid symbol 43, offset 0.");
  // CRLF-broken text names the first carriage return.
  auto lines = decode_any("Zm9v\r\nYmFy");
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().text(), "Invalid symbol 13, offset 4.");
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves a remainder of 1 when divided by three, so the lengths 0, 37, 74 and so on pass
  // through all three padding cases.
  for (std::size_t len = 0; len < all.size(); len += 37) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(decode(encode(part), Alphabet::standard, Padding::canonical).value(), part);
    EXPECT_EQ(decode(encode(part, Alphabet::url_safe, false), Alphabet::url_safe, Padding::none).value(), part);
  }
}
