// The raw message digest: golden replies for small hand-written messages,
// and the bytes that are no message at all.
#include "commands/raw_message.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#ifndef VELTO_RAW_MESSAGE_FIXTURES
#error "VELTO_RAW_MESSAGE_FIXTURES must name the fixtures folder"
#endif

namespace velto::commands {
namespace {

// Runs stored messages through parse_rfc822_message and raw_message_json, compares the result with
// a golden file of the same base name, and checks that other bytes parse to nothing. Files are
// read in binary mode so that CRLF line ends reach the parser unchanged. A file that cannot be
// opened reads as an empty string, which the golden test refuses for the message.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RawMessageDigest, GoldenReplies) {
  const char* names[] = {"alternative",      "related-image", "attachments", "no-content-type", "forwarded",
                         "repeated-headers", "signed",        "enveloped",   "many-bodies"};
  const std::string dir = VELTO_RAW_MESSAGE_FIXTURES;
  for (const char* name : names) {
    std::string eml = read_file(dir + "/" + name + ".eml");
    ASSERT_FALSE(eml.empty()) << name;
    auto detail = parse_rfc822_message(eml);
    ASSERT_TRUE(detail) << name;
    auto json = raw_message_json(*detail);
    ASSERT_TRUE(json) << name << ": " << json.error().message;
    // Only newlines at the end of the golden file are ignored; the rest must match byte for byte.
    std::string expected = read_file(dir + "/" + name + ".json");
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(*json, expected) << name;
  }
}

TEST(RawMessageDigest, BytesWithoutAMessageGiveNothing) {
  for (const char* bytes : {"", "\r\n", "<html><body>Session expired</body></html>\r\n", "just words\n"}) {
    EXPECT_FALSE(parse_rfc822_message(bytes)) << bytes;
  }
}

}  // namespace
}  // namespace velto::commands
