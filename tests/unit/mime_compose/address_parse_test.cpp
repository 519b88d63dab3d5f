// The strict mailbox reader: what a person may write, and what it refuses.
#include "mime/address_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::mime {
namespace {

// Runs parse_mailbox over two tables, one of texts it must accept and one of texts it must refuse.
// An accepted text is split into a display name and an address, and both are compared in full. A
// refused text is checked through a piece of its error message, so the tables also pin which rule
// rejects it.
TEST(ParseMailbox, Accepted) {
  struct Case {
    // name is what remains once the quotes and backslashes are undone, and is empty when the text
    // has no display name; address has lost its angle brackets and outer blanks.
    std::string text, name, address;
  };
  // Quotes are dropped from a name but kept in an address: "Doe, John" in quotes gives Doe, John,
  // while "john doe"@example.org stays quoted. The \x63 is a plain c, escaped because a c right
  // after \xbc would be read as another hex digit.
  const std::vector<Case> cases = {
      {"j@example.org", "", "j@example.org"},
      {"  j@example.org\t", "", "j@example.org"},
      {"John Doe <j@example.org>", "John Doe", "j@example.org"},
      {" <j@example.org>", "", "j@example.org"},
      {"<j@example.org>", "", "j@example.org"},
      {"\"Doe, John\" <j@example.org>", "Doe, John", "j@example.org"},
      {"\"Say \\\"hi\\\"\" <j@example.org>", "Say \"hi\"", "j@example.org"},
      {"John Q. Public <jqp@example.org>", "John Q. Public", "jqp@example.org"},
      {"J\xc3\xbcrgen M\xc3\xbcller <j@example.org>", "J\xc3\xbcrgen M\xc3\xbcller", "j@example.org"},
      {"Name <  first.last+tag@sub.example.org  >  ", "Name", "first.last+tag@sub.example.org"},
      {"\"john doe\"@example.org", "", "\"john doe\"@example.org"},
      {"x <\"a>b\"@example.org>", "x", "\"a>b\"@example.org"},
      {"user@[192.0.2.1]", "", "user@[192.0.2.1]"},
      {"j\xc3\xb6rg@b\xc3\xbc\x63her.example", "", "j\xc3\xb6rg@b\xc3\xbc\x63her.example"},
      {"!#$%&'*+-/=?^_`{|}~@example.org", "", "!#$%&'*+-/=?^_`{|}~@example.org"},
      // A line break in a name is kept as text; the writer encodes it.
      {"Two\r\nLines <j@example.org>", "Two\r\nLines", "j@example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_mailbox(c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->address, c.address);
  }
}

TEST(ParseMailbox, Refused) {
  struct Case {
    // A std::string, not a C string, so that one case can carry a NUL byte.
    std::string text;
    std::string error;  // a part of the description
  };
  // Offsets count bytes from 0. In "Evil\r\nBcc: x" the line break takes 4 and 5 and the colon is
  // at 9; it is the unquoted colon that is refused, as a line break in a name is accepted above.
  const std::vector<Case> cases = {
      {"Doe, John <j@example.org>", "\",\" at offset 3 must be quoted"},
      {"Evil\r\nBcc: x <j@example.org>", "\":\" at offset 9 must be quoted"},
      {"a@example.org, b@example.org", "unexpected \",\""},
      {"team: a@example.org;", "unexpected \":\""},
      {"Bob (work) <b@example.org>", "\"(\" at offset 4 must be quoted"},
      {"", "the address is empty"},
      {"   ", "the address is empty"},
      {"Name <>", "the address in \"<>\" is empty"},
      {"Name <j@example.org", "missing \">\""},
      {"<j@example.org> trailing", "unexpected \"t\" after \">\""},
      {"<a@b> <c@d>", "after \">\""},
      {"plainname", "missing \"@\""},
      {"j@", "the address has no domain"},
      {"@example.org", "unexpected \"@\""},
      {"j@@example.org", "unexpected \"@\""},
      {"j..k@example.org", "misplaced \".\""},
      {".j@example.org", "misplaced \".\""},
      {"j.@example.org", "misplaced \".\""},
      {"j@example..org", "misplaced \".\""},
      {"j k@example.org", "unexpected a space"},
      {"j@example.org\r\nBcc: x@y", "unexpected a line break"},
      {"Name <j@example.org\r\n>", "a line break"},
      {"Name <j@exa\nmple.org>", "a line break"},
      {"\"unterminated <j@example.org>", "unterminated quoted string"},
      {"\"q\r\n\"@example.org", "the address holds a line break"},
      {"j@[1.2.3.4", "unterminated domain literal"},
      {"Name <<j@example.org>>", "unexpected \">\" after \">\""},
      {std::string("N\0ame <j@example.org>", 20), "NUL"},
      {"bad \xff utf8 <j@example.org>", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_mailbox(c.text);
    // If a text is wrongly accepted, the address read from it is printed.
    ASSERT_FALSE(got) << got->address;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace velto::mime
