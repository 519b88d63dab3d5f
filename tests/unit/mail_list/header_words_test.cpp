// Encoded words in subjects and names are decoded by GMime's header decoder
// directly; the result must be what a parsed message gives for a Subject
// field holding the same text, which this table checks side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/message_helpers.hpp"
#include "mime/message.hpp"

namespace velto::mail {
namespace {

std::string through_a_parsed_message(const std::string& text) {
  if (text.find("=?") == std::string::npos) return text;
  auto parsed = mime::parse_message("Subject: " + text + "\r\n\r\n");
  if (!parsed) return text;
  return parsed->subject().value_or(text);
}

TEST(HeaderWords, SameAsASubjectFieldOfAParsedMessage) {
  const std::vector<std::string> inputs = {
      "=?UTF-8?Q?R=C3=A9sum=C3=A9?=",
      "  =?UTF-8?B?w6k=?=   trailing  ",
      "=?ISO-8859-1?Q?caf=E9?= =?ISO-8859-1?Q?_bar?=",
      "=?ISO-8859-1?Q?a?=   =?ISO-8859-1?Q?b?= c",
      "=?bogus?Q?x?=",
      "=?UTF-8?Q?broken",
      "a =? b",
      "=?UTF-8?B?ICA=?=",
      "\t=?utf-8?q?tab?=\t",
      "x\r\n =?UTF-8?Q?folded?=",
      "=?UTF-8*en?Q?lang?=",
      "=?utf-8?b?8J+Ygw==?=",
      "=?windows-1252?Q?=80_euro?=",
      "caf\xc3\xa9 =?UTF-8?Q?x?=",
      "=?UTF-8?Q?=FF=FE?= invalid bytes",
      "=?UTF-8?Q?a\"b,c?= <x@y>",
      "=?",
      "=?=?=?",
  };
  for (const std::string& in : inputs) {
    EXPECT_EQ(decode_header_words(in), through_a_parsed_message(in)) << in;
  }
}

}  // namespace
}  // namespace velto::mail
