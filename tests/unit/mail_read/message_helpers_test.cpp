// The message helpers: FETCH conversions and the encoders, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/message_helpers.hpp"

namespace velto::mail {
namespace {

using records::Address;

// Envelope addresses, header words, flags, folded lines and dates are converted from fixed inputs
// and compared with exact results, with no connection involved. Most tests loop over a table whose
// rows name the rule they check. env() builds the address entries and sets a route on each, so the
// address tests also show that the route leaves no trace in the result. The helpers are called
// directly and no test depends on another.
imap::EnvelopeAddress env(std::optional<std::string> name, std::optional<std::string> mailbox,
                          std::optional<std::string> host) {
  imap::EnvelopeAddress a;
  a.name = std::move(name);
  a.mailbox = std::move(mailbox);
  a.host = std::move(host);
  a.adl = "@route.example";  // ignored
  return a;
}

TEST(EnvelopeAddresses, OneAddressPerEntry) {
  struct Case {
    const char* what;
    imap::EnvelopeAddress in;
    Address out;
  };
  // An entry with neither mailbox nor host still yields an address, an empty one, so the result
  // has as many addresses as the list has entries. The "@" appears only when there is a host, as
  // "team" shows. In names, quotes, commas, semicolons and angle brackets go, runs of white space
  // shrink to one space, and a name that is an address is dropped.
  const Case cases[] = {
      {"comma in the name", env("Doe, John", "john", "example.org"), {"Doe John", "john@example.org"}},
      {"name that is an address", env("john@example.org", "john", "example.org"), {"", "john@example.org"}},
      {"group marker: mailbox without host", env(std::nullopt, "team", std::nullopt), {"", "team"}},
      {"nothing at all", env(std::nullopt, std::nullopt, std::nullopt), {"", ""}},
      {"encoded name", env("=?utf-8?q?J=C3=B6rg?= <x>", "j", "example.org"), {"J\u00f6rg x", "j@example.org"}},
      {"white space collapsed", env("  Ann \t  \"B\";  ", "ann", "example.org"), {"Ann B", "ann@example.org"}},
      {"bytes that are not UTF-8", env("Ren\xe9", "r\xff", "example.org"), {"Ren\ufffd", "r\ufffd@example.org"}},
  };
  for (const Case& c : cases) {
    imap::AddressList list = std::vector<imap::EnvelopeAddress>{c.in};
    EXPECT_EQ(envelope_addresses(list), std::vector<Address>{c.out}) << c.what;
  }
  // No list at all, which is how NIL arrives, gives no addresses rather than one empty address.
  EXPECT_TRUE(envelope_addresses(std::nullopt).empty());
  // Two entries show that the order is kept and that a missing name does not take over its
  // neighbour's.
  imap::AddressList two = std::vector<imap::EnvelopeAddress>{env("A", "a", "x.org"), env(std::nullopt, "b", "y.org")};
  EXPECT_EQ(envelope_addresses(two), (std::vector<Address>{{"A", "a@x.org"}, {"", "b@y.org"}}));
}

TEST(DecodeHeaderWords, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In Q encoding an underscore stands for a space, hence "Quarterly r" in the result. Spaces
  // between an encoded word and plain text stay, as around "and"; only those between two encoded
  // words vanish. Text with "=?" that forms no complete encoded word comes back unchanged.
  const Case cases[] = {
      // Without "=?" the text comes back byte for byte, odd spacing included.
      {"  Re:  plain\tsubject ", "  Re:  plain\tsubject "},
      {"", ""},
      {"=?UTF-8?Q?Quarterly_r=C3=A9port?=", "Quarterly r\u00e9port"},
      {"=?utf-8?b?4oKs?= and =?iso-8859-1?q?caf=E9?=", "\u20ac and caf\u00e9"},
      // Adjacent encoded words join without the white space between them.
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=? not really encoded", "=? not really encoded"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_header_words(c.in), c.out) << c.in;
}

TEST(FetchFlagWords, SystemFlagsLoseTheirBackslash) {
  imap::FetchData item;
  // Known system flags match in any case, so "\ANSWERED" becomes "Answered", and "\*" gets the
  // word "MayCreate". An unknown one such as "\Junk" keeps its backslash, which keeps it apart
  // from a plain keyword "Junk".
  item.flags = std::vector<std::string>{"\\Seen",  "$Forwarded", "\\ANSWERED", "\\Flagged", "\\Deleted",
                                        "\\Draft", "\\Recent",   "\\*",        "\\Junk",    "NonJunk"};
  EXPECT_EQ(fetch_flag_words(item),
            (std::vector<std::string>{"Seen", "$Forwarded", "Answered", "Flagged", "Deleted", "Draft", "Recent",
                                      "MayCreate", "\\Junk", "NonJunk"}));
  // A response without flags gives an empty list, not an error.
  EXPECT_TRUE(fetch_flag_words(imap::FetchData{}).empty());
}

TEST(EncodeHeaderWord, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string long_name(300, 'x');
  // A single "?" or "=" is enough to get pure ASCII text encoded, while a space is not. Empty text
  // stays empty instead of becoming an empty encoded word.
  const Case cases[] = {
      {"", ""},
      {"John Doe", "John Doe"},
      {"What?", "=?UTF-8?B?V2hhdD8=?="},
      {"a=b", "=?UTF-8?B?YT1i?="},
      {"J\u00f6rg", "=?UTF-8?B?SsO2cmc=?="},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_header_word(c.in), c.out) << c.in;
  // One word however long: never split.
  const std::string encoded = encode_header_word(long_name + "\u00e9");
  EXPECT_TRUE(encoded.starts_with("=?UTF-8?B?"));
  EXPECT_TRUE(encoded.ends_with("?="));
  // The search starts at 10, just past the opening "=?UTF-8?B?". Base64 has no "?", so the first
  // "?=" found must be the closing one; a second encoded word would put one earlier.
  EXPECT_EQ(encoded.find("?=", 10), encoded.size() - 2);
  EXPECT_EQ(encoded.find(' '), std::string::npos);
}

TEST(FormatAddressList, Table) {
  EXPECT_EQ(format_address_list({}), "");
  EXPECT_EQ(format_address_list({{"", "a@x.org"}}), "a@x.org");
  // Only the name is encoded, never the address in angle brackets. An entry without a name is
  // written bare, with no brackets.
  EXPECT_EQ(format_address_list({{"Ann", "a@x.org"}, {"", "b@y.org"}, {"J\u00f6rg", "j@z.org"}}),
            "Ann <a@x.org>, b@y.org, =?UTF-8?B?SsO2cmc=?= <j@z.org>");
}

TEST(WrapLines, CutsAtSeventySixCharacters) {
  EXPECT_EQ(wrap_lines(""), "");
  // A line of exactly 76 gets no break, and neither does the end of the text: 152 characters below
  // have one break, not two.
  EXPECT_EQ(wrap_lines(std::string(76, 'a')), std::string(76, 'a'));
  EXPECT_EQ(wrap_lines(std::string(152, 'a')), std::string(76, 'a') + "\r\n" + std::string(76, 'a'));
  EXPECT_EQ(wrap_lines(std::string(77, 'a')), std::string(76, 'a') + "\r\na");
  // Characters, not bytes: 76 two-byte letters stay on one line.
  std::string umlauts;
  // 77 letters take 154 bytes. Counting bytes would cut after 38 letters; the expected break comes
  // after 76.
  for (int i = 0; i < 77; ++i) umlauts += "\u00fc";
  std::string expected;
  for (int i = 0; i < 76; ++i) expected += "\u00fc";
  EXPECT_EQ(wrap_lines(umlauts), expected + "\r\n\u00fc");
}

TEST(InternalDate, FromTheDateLine) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<std::string> date;
  };
  const std::string prefix = "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\nX-Pad: ";
  // Byte 8192 is the first half of a two-byte character.
  const std::string cut = prefix + std::string(8191 - prefix.size(), 'x') + "\u00e9\r\n\r\n";
  // The expected text includes the double quotes that IMAP puts round a date. The sender's offset
  // is kept, not converted to UTC, and zone names become numbers: EST gives -0500. Missing seconds
  // become 00, and second 60 is accepted. The first Date line decides even if it is unreadable,
  // and a Date line after the blank line belongs to the body.
  const Case cases[] = {
      {"lower-case name", "Subject: a\r\ndate: Tue, 5 Mar 2024 10:00:00 +0100\r\n\r\nbody",
       "\"05-Mar-2024 10:00:00 +0100\""},
      {"folded value", "Date: Tue, 5 Mar 2024\r\n\t10:00:00 -0330\r\n\r\n", "\"05-Mar-2024 10:00:00 -0330\""},
      {"LF only", "Date: 1 Jan 2000 00:00 GMT\n\nx", "\"01-Jan-2000 00:00:00 +0000\""},
      {"no blank line", "Date: Wed, 06 Mar 2024 23:59:60 EST", "\"06-Mar-2024 23:59:60 -0500\""},
      {"two-digit year", "Date: 5 Mar 99 1:02:03 +0000\r\n\r\n", "\"05-Mar-1999 01:02:03 +0000\""},
      {"comment after the zone", "Date: Tue, 5 Mar 2024 10:00:00 +0100 (CET)\r\n\r\n", "\"05-Mar-2024 10:00:00 +0100\""},
      {"first Date line counts", "Date: nonsense\r\nDate: Tue, 5 Mar 2024 10:00:00 +0100\r\n\r\n", std::nullopt},
      {"no Date line", "Subject: x\r\n\r\nDate: Tue, 5 Mar 2024 10:00:00 +0100\r\n", std::nullopt},
      {"not a date", "Date: yesterday\r\n\r\n", std::nullopt},
      {"day past the month", "Date: 30 Feb 2024 10:00:00 +0000\r\n\r\n", std::nullopt},
      {"wrong weekday name", "Date: Xyz, 5 Mar 2024 10:00:00 +0000\r\n\r\n", std::nullopt},
      {"non-ASCII line start", "\u00c4ate: 5 Mar 2024 10:00:00 +0000\r\n\r\n", std::nullopt},
      {"short line", "Dat\r\n\r\n", std::nullopt},
      {"not UTF-8", "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\nX: \xff\r\n\r\n", std::nullopt},
      // The first 8192 bytes end inside a two-byte character.
      {"character cut at 8192 bytes", cut, std::nullopt},
  };
  // Text that is not valid UTF-8 yields no date even when the Date line itself is good. That is
  // why the cut case gives nothing: its 8192 bytes end with half a character.
  for (const Case& c : cases) EXPECT_EQ(internal_date_from_message(c.message), c.date) << c.what;
  // One byte less of padding keeps the whole character within the limit.
  const std::string whole = prefix + std::string(8190 - prefix.size(), 'x') + "\u00e9\r\n\r\n";
  // Here the two-byte letter fills bytes 8191 and 8192, so the part that is read ends on a whole
  // character and the date is found.
  EXPECT_EQ(internal_date_from_message(whole), "\"05-Mar-2024 10:00:00 +0100\"");
}

}  // namespace
}  // namespace velto::mail
