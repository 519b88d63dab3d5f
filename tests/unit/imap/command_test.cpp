// Wire forms of the commands and the checks that refuse outside text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/command.hpp"

namespace velto::imap {
namespace {

// Checks the exact bytes that IMAP commands put on the wire and the input they refuse. A command
// is built first, then check() says whether it may be sent, and wire(tag) returns the pieces to
// send; a plain command has one piece, while APPEND has two. log_text(tag) gives the form for
// logs. The two helpers cover the two outcomes, and they use EXPECT so that a failing case does
// not stop the rest of its table.
std::string one_line(const Command& c) {
  EXPECT_TRUE(c.check().has_value()) << c.name() << ": " << (c.check() ? "" : c.check().error().display());
  auto pieces = c.wire("a1");
  EXPECT_EQ(pieces.size(), 1u) << c.name();
  return pieces.empty() ? "" : pieces[0];
}

// Returns the text of the refusal, or an empty string after recording a failure when the command
// was accepted. The wire text in the message is built only on that failure.
std::string refusal(const Command& c) {
  auto ok = c.check();
  EXPECT_FALSE(ok.has_value()) << c.name() << " was accepted: " << c.wire("a1").back();
  return ok ? "" : ok.error().display();
}

TEST(CommandWire, Texts) {
  const std::vector<std::string> seen_flagged = {"\\Seen", "\\Flagged"};
  const std::vector<std::string> deleted = {"\\Deleted"};
  // Replacing with no flags is a real request: it goes out as "FLAGS ()" and clears the message's
  // flags.
  const std::vector<std::string> none;
  struct Case {
    Command command;
    const char* wire;
  };
  // Quoted arguments get a backslash before each quote and backslash, so p"w\d goes out as
  // "p\"w\\d". A lone "*" pattern goes out bare, but an empty one needs its quotes to remain an
  // argument. UID sets are sent as given: "5,3,5" is neither sorted nor thinned out. Mailbox names
  // are not re-encoded either, whether they hold modified UTF-7 or raw UTF-8, so the caller has to
  // pass the form the server expects.
  const Case cases[] = {
      {cmd::login("user@example.org", "p\"w\\d"), "a1 LOGIN \"user@example.org\" \"p\\\"w\\\\d\"\r\n"},
      {cmd::noop(), "a1 NOOP\r\n"},
      {cmd::logout(), "a1 LOGOUT\r\n"},
      {cmd::idle(), "a1 IDLE\r\n"},
      {cmd::expunge(), "a1 EXPUNGE\r\n"},
      {cmd::select("INBOX"), "a1 SELECT \"INBOX\"\r\n"},
      {cmd::select("Say \"hi\""), "a1 SELECT \"Say \\\"hi\\\"\"\r\n"},
      {cmd::examine("INBOX.Entw&APw-rfe"), "a1 EXAMINE \"INBOX.Entw&APw-rfe\"\r\n"},
      {cmd::list("", "*"), "a1 LIST \"\" *\r\n"},
      {cmd::list("", ""), "a1 LIST \"\" \"\"\r\n"},
      {cmd::list("", "Projects/*"), "a1 LIST \"\" \"Projects/*\"\r\n"},
      {cmd::uid_fetch("17,19,23", "(UID ENVELOPE FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Content-Type)])"),
       "a1 UID FETCH 17,19,23 (UID ENVELOPE FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Content-Type)])\r\n"},
      {cmd::uid_fetch("5:*", "BODY.PEEK[]"), "a1 UID FETCH 5:* BODY.PEEK[]\r\n"},
      {cmd::uid_search("UNSEEN SINCE 1-Jan-2025"), "a1 UID SEARCH UNSEEN SINCE 1-Jan-2025\r\n"},
      {cmd::uid_search("TEXT \"a {5} b\""), "a1 UID SEARCH TEXT \"a {5} b\"\r\n"},
      {cmd::uid_store("17,19,23", StoreMode::replace, seen_flagged),
       "a1 UID STORE 17,19,23 FLAGS (\\Seen \\Flagged)\r\n"},
      {cmd::uid_store("5,3,5", StoreMode::add, deleted), "a1 UID STORE 5,3,5 +FLAGS (\\Deleted)\r\n"},
      {cmd::uid_store("4:9", StoreMode::remove, deleted), "a1 UID STORE 4:9 -FLAGS (\\Deleted)\r\n"},
      {cmd::uid_store("1", StoreMode::replace, none), "a1 UID STORE 1 FLAGS ()\r\n"},
      {cmd::uid_copy("12", "Tr\"ash"), "a1 UID COPY 12 \"Tr\\\"ash\"\r\n"},
      {cmd::uid_move("1,2", "Archive"), "a1 UID MOVE 1,2 \"Archive\"\r\n"},
      {cmd::uid_expunge("3"), "a1 UID EXPUNGE 3\r\n"},
      {cmd::create("A/B"), "a1 CREATE \"A/B\"\r\n"},
      {cmd::delete_mailbox("A/B"), "a1 DELETE \"A/B\"\r\n"},
      {cmd::rename("Projects", "Archive/Projects"), "a1 RENAME \"Projects\" \"Archive/Projects\"\r\n"},
      {cmd::subscribe("A"), "a1 SUBSCRIBE \"A\"\r\n"},
      {cmd::unsubscribe("A"), "a1 UNSUBSCRIBE \"A\"\r\n"},
      {cmd::getquotaroot("INBOX"), "a1 GETQUOTAROOT \"INBOX\"\r\n"},
      {cmd::select("Gr\xc3\xbc\xc3\x9f""e"), "a1 SELECT \"Gr\xc3\xbc\xc3\x9f""e\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line(c.command), c.wire);
}

TEST(CommandWire, AppendWaitsForContinuationBeforeTheLiteral) {
  const std::vector<std::string> flags = {"\\Seen", "\\Draft"};
  std::string message = "Subject: \xc3\xa4\r\n\r\nbody";  // 2-byte character: the count is in bytes
  Command c = cmd::append("Dr\"afts", flags, "05-Mar-2024 14:07:31 +0100", message);
  ASSERT_TRUE(c.check());
  // The first piece ends with the announced size. The sender has to wait for the server's "+"
  // reply before it sends the second.
  auto pieces = c.wire("a7");
  ASSERT_EQ(pieces.size(), 2u);
  // 19 is 9 bytes for "Subject: ", 2 for the accented letter, 4 for the two CRLFs and 4 for
  // "body". Counting characters would give 18, and the server would read the last byte as part of
  // the command.
  EXPECT_EQ(pieces[0], "a7 APPEND \"Dr\\\"afts\" (\\Seen \\Draft) \"05-Mar-2024 14:07:31 +0100\" {19}\r\n");
  // The final CRLF ends the command and is not part of the announced size.
  EXPECT_EQ(pieces[1], message + "\r\n");
  EXPECT_EQ(c.log_text("a7"), "a7 APPEND \"Dr\\\"afts\" (\\Seen \\Draft) \"05-Mar-2024 14:07:31 +0100\" {19}");

  // Absent flags and date are left out entirely. An empty message still has a second piece,
  // because the command line after the literal must be closed.
  Command bare = cmd::append("INBOX", {}, std::nullopt, "");
  auto bare_pieces = bare.wire("a8");
  ASSERT_EQ(bare_pieces.size(), 2u);
  EXPECT_EQ(bare_pieces[0], "a8 APPEND \"INBOX\" {0}\r\n");
  EXPECT_EQ(bare_pieces[1], "\r\n");
}

TEST(CommandLog, PasswordNeverShown) {
  Command c = cmd::login("joe", "hunter2");
  // Seven characters show as three stars, so the length of the password stays hidden too.
  EXPECT_EQ(c.log_text("a1"), "a1 LOGIN \"joe\" ***");
  EXPECT_EQ(c.log_text("a1").find("hunter2"), std::string::npos);
  // A refused password is not shown in the refusal either.
  Command bad = cmd::login("joe", "hun\r\nter2");
  std::string text = refusal(bad);
  // The refusal names the field but not its value, whereas errors about UID sets and flags quote
  // the input.
  EXPECT_EQ(text, "validate: password holds a CR, LF or NUL character");
}

TEST(CommandChecks, RefusedBeforeAnythingIsSent) {
  // Flags are sent separated by spaces, so this one would reach the server as two.
  const std::vector<std::string> bad_flag = {"\\Seen", "two words"};
  // A server may list "\*" among its permanent flags, but it is not a flag that can be set on a
  // message.
  const std::vector<std::string> star_flag = {"\\*"};
  const std::vector<std::string> paren_flag = {"a(b"};
  const std::vector<std::string> empty_flag = {""};
  struct Case {
    const char* name;
    Command command;
    // Full text of the refusal. CR and LF in quoted input show as "?", so the message stays on one
    // line.
    const char* error;
  };
  // A line break in an argument would end the command and let the server run the rest as another
  // one, so such input is refused, not repaired. The NUL case passes a length of 3, as a plain C
  // string would end at "a". UIDs run from 1 to 4294967295. The day of a date takes two
  // characters: "5-Mar" fails where "05-Mar" passes. In raw criteria, "{5}" or "{5+}" outside
  // quotes would make the server take the following bytes as data.
  const Case cases[] = {
      {"LF in mailbox", cmd::select("a\nb"), "validate: mailbox name holds a CR, LF or NUL character"},
      {"CR in mailbox", cmd::create("a\rb"), "validate: mailbox name holds a CR, LF or NUL character"},
      {"NUL in mailbox", cmd::delete_mailbox(std::string_view("a\0b", 3)),
       "validate: mailbox name holds a CR, LF or NUL character"},
      {"LF in new name", cmd::rename("a", "b\n"), "validate: new mailbox name holds a CR, LF or NUL character"},
      {"LF in pattern", cmd::list("", "a\n*"), "validate: mailbox pattern holds a CR, LF or NUL character"},
      {"LF in move target", cmd::uid_move("1", "x\n"), "validate: mailbox name holds a CR, LF or NUL character"},
      {"plus sign in UID", cmd::uid_fetch("+42", "(UID)"), "validate: invalid UID set: +42"},
      {"letter in UID", cmd::uid_store("12,x7", StoreMode::replace, {}), "validate: invalid UID set: 12,x7"},
      {"zero UID", cmd::uid_copy("0", "A"), "validate: invalid UID set: 0"},
      {"empty UID set", cmd::uid_move("", "A"), "validate: invalid UID set: "},
      {"trailing comma", cmd::uid_expunge("1,"), "validate: invalid UID set: 1,"},
      {"UID above 32 bits", cmd::uid_fetch("4294967296", "(UID)"), "validate: invalid UID set: 4294967296"},
      {"injected command", cmd::uid_fetch("1 (BODY[]) \r\na2 DELETE INBOX", "(UID)"),
       "validate: invalid UID set: 1 (BODY[]) ??a2 DELETE INBOX"},
      {"flag with space", cmd::uid_store("1", StoreMode::replace, bad_flag), "validate: invalid flag: two words"},
      {"flag \\*", cmd::uid_store("1", StoreMode::add, star_flag), "validate: invalid flag: \\*"},
      {"flag with parenthesis", cmd::append("INBOX", paren_flag, std::nullopt, "m"), "validate: invalid flag: a(b"},
      {"empty flag", cmd::uid_store("1", StoreMode::add, empty_flag), "validate: invalid flag: "},
      {"bad date", cmd::append("INBOX", {}, "5-Mar-2024 14:07:31 +0100", "m"),
       "validate: invalid date-time: 5-Mar-2024 14:07:31 +0100"},
      {"literal in raw criteria", cmd::uid_search("TEXT {5}"), "validate: search criteria may not hold a literal"},
      {"non-synchronising literal", cmd::uid_search("TEXT {5+}"), "validate: search criteria may not hold a literal"},
      {"line break in criteria", cmd::uid_search("ALL\r\na2 LOGOUT"),
       "validate: search criteria hold a CR, LF or NUL character"},
      {"empty criteria", cmd::uid_search(""), "validate: empty search criteria"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.command), c.error) << c.name;
}

TEST(CommandChecks, SequenceSetGrammar) {
  // "*" may stand on either side of a range, ranges may run backwards, and repeats are allowed.
  const char* good[] = {"1", "4294967295", "1:*", "*", "*:4", "2,4:7,9,12:*", "5,3,5", "10:1"};
  // Numbers may not start with a zero, and a range has exactly two ends.
  const char* bad[] = {"", ",", "1,,2", "1:", ":1", "01", "1:2:3", "1 2", "-1", "a", "1.0", "4294967296"};
  for (const char* s : good) EXPECT_TRUE(check_sequence_set(s).has_value()) << s;
  for (const char* s : bad) EXPECT_FALSE(check_sequence_set(s).has_value()) << s;
}

TEST(CommandChecks, FlagGrammar) {
  // A flag is a plain word or a single backslash followed by one; names need not be known, so
  // "\Custom" passes.
  const char* good[] = {"\\Seen", "\\Answered", "$Forwarded", "$Label1", "seen", "Junk", "\\Custom"};
  // Refused are a missing word, a second backslash, non-ASCII bytes, and characters with a meaning
  // of their own in the protocol.
  const char* bad[] = {"", "\\", "a b", "a\"b", "(x)", "x%", "x*", "{3}", "\\\\Seen", "a]", "caf\xc3\xa9"};
  for (const char* s : good) EXPECT_TRUE(check_flag(s).has_value()) << s;
  for (const char* s : bad) EXPECT_FALSE(check_flag(s).has_value()) << s;
}

TEST(SearchKey, QuotedText) {
  EXPECT_EQ(*search_key("TEXT", "say \"hi\" \\o/"), "TEXT \"say \\\"hi\\\" \\\\o/\"");
  // Blanks at the ends are part of the search text and are kept.
  EXPECT_EQ(*search_key("FROM", "  spaced  "), "FROM \"  spaced  \"");
  EXPECT_EQ(search_key("TEXT", "a\nb").error().display(), "validate: search text holds a CR, LF or NUL character");
  // The key goes out unquoted, so it must be a single word; this one would add criteria of its
  // own.
  EXPECT_FALSE(search_key("TEXT \"x\" OR", "q").has_value());
  // What search_key builds passes the raw check again.
  EXPECT_TRUE(cmd::uid_search(*search_key("BODY", "{5}")).check().has_value());
}

TEST(QuoteString, EscapesBackslashAndQuote) {
  EXPECT_EQ(*quote_string("a\"b\\c", "x"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(*quote_string("", "x"), "\"\"");
}

}  // namespace
}  // namespace velto::imap
