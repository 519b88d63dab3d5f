// The gzip form of stored bodies: exact header, round trips, and the three
// named failure texts.
#include <string>

#include <gtest/gtest.h>

#include "offline/body_gzip.hpp"

namespace velto::offline {
namespace {

// Compresses and restores byte strings in memory, then alters or cuts valid streams so that
// different checks of the reader fail. The positions used follow the gzip layout: 10 header bytes,
// the deflate data, and 8 trailer bytes.
TEST(BodyGzip, EmptyInputIsTwentyBytesWithTheFixedHeader) {
  auto gz = gzip_bytes("");
  ASSERT_TRUE(gz);
  ASSERT_EQ(gz->size(), 20u);
  // The length is given because the header holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(gz->substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
  auto back = gunzip_bytes(*gz);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
}

TEST(BodyGzip, RoundTripsLargeAndBinaryInput) {
  std::string big;
  // The largest product, 199999 * 7919, is 1583792081 and fits in a 32-bit int.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((i * 7919) % 251));
  for (const std::string& in : {std::string("héllo wörld"), big, std::string("\0\1\2", 3)}) {
    auto gz = gzip_bytes(in);
    ASSERT_TRUE(gz);
    auto back = gunzip_bytes(*gz);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, in);
  }
}

TEST(BodyGzip, AcceptsHeaderWithNameAndExtra) {
  auto gz = gzip_bytes("abc");
  ASSERT_TRUE(gz);
  // FEXTRA (2 bytes "xy") and FNAME "f.txt" inserted after the fixed header.
  std::string other = gz->substr(0, 3) + std::string("\x0C", 1) + gz->substr(4, 6) + std::string("\x02\x00xy", 4) +
                      std::string("f.txt\0", 6) + gz->substr(10);
  // Byte 3 now holds 0x0C, FEXTRA (4) plus FNAME (8), so the reader must step over both fields to
  // find the deflate data.
  auto back = gunzip_bytes(other);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "abc");
}

TEST(BodyGzip, FailureTexts) {
  auto gz = gzip_bytes("some text that compresses");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gunzip_bytes("plain").error().message, "invalid gzip header");
  EXPECT_EQ(gunzip_bytes(std::string("\x1F\x8C\x08\x00\x00\x00\x00\x00\x00\xFF", 10)).error().message,
            "invalid gzip header");

  std::string corrupt = *gz;
  corrupt[10] = static_cast<char>(0xFF);  // reserved block type
  EXPECT_EQ(gunzip_bytes(corrupt).error().message, "corrupt deflate stream");

  std::string bad_crc = *gz;
  // The trailer is the CRC-32 in 4 bytes, then the length in 4: size - 8 is the first CRC byte,
  // size - 1 the last length byte.
  bad_crc[bad_crc.size() - 8] ^= 1;
  EXPECT_EQ(gunzip_bytes(bad_crc).error().message, "corrupt gzip stream does not have a matching checksum");
  std::string bad_len = *gz;
  bad_len[bad_len.size() - 1] ^= 1;
  EXPECT_EQ(gunzip_bytes(bad_len).error().message, "corrupt gzip stream does not have a matching checksum");

  // Cuts inside the trailer, then 4 bytes into the deflate data.
  EXPECT_FALSE(gunzip_bytes(gz->substr(0, gz->size() - 3)));
  EXPECT_FALSE(gunzip_bytes(gz->substr(0, 14)));
}

}  // namespace
}  // namespace velto::offline
