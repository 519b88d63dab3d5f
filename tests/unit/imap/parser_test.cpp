// Wire forms of server responses and what the parser makes of them.
#include <gtest/gtest.h>

#include <string>

#include "imap/parser.hpp"

namespace velto::imap {
namespace {

// Feeds literal server responses to parse_response and compares the resulting variant with
// expected fields. The accepting tests go through parse_as, which picks one alternative out of the
// result, while the refusal test calls parse_response directly because it needs the error. Both
// checks in parse_as are non-fatal: a refusal or a wrong variant is recorded with the wire text,
// and a default-built T comes back, so the caller's next checks still run. T must therefore be
// default-constructible. The last two tests cover the log text of a response and the display text
// of errors, without parsing.
template <class T>
T parse_as(const std::string& wire) {
  auto r = parse_response(wire);
  EXPECT_TRUE(r.has_value()) << wire << " -> " << (r ? "" : r.error().display());
  if (!r) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*r)) << wire << " parsed as variant " << r->index();
  if (!std::holds_alternative<T>(*r)) return T{};
  return std::get<T>(std::move(*r));
}

// An empty tag stands for an untagged "*" line, and an empty code means the parser left the
// optional code unset. A code-less response and one whose code had an empty name would look the
// same here.
TEST(ParseStatus, TaggedAndUntaggedForms) {
  struct Case {
    const char* wire;
    const char* tag;
    Status status;
    const char* code;  // "" when none
    const char* text;
  };
  // The rows mix case on purpose: "no" must still give Status::no, and the code "uidnext" must
  // come back as "UIDNEXT". The unclosed bracket row shows that a "[" without its "]" is no error;
  // the whole remainder, bracket included, becomes the text. A bare "a4 OK" is accepted with empty
  // text.
  const Case cases[] = {
      {"a1 OK done\r\n", "a1", Status::ok, "", "done"},
      {"a2 no [AUTHENTICATIONFAILED] Authentication failed.\r\n", "a2", Status::no, "AUTHENTICATIONFAILED",
       "Authentication failed."},
      {"a3 BAD Error in IMAP command: Unknown command\r\n", "a3", Status::bad, "",
       "Error in IMAP command: Unknown command"},
      {"* OK [UIDVALIDITY 1700000000] UIDs valid\r\n", "", Status::ok, "UIDVALIDITY", "UIDs valid"},
      {"* BYE Server shutting down.\r\n", "", Status::bye, "", "Server shutting down."},
      {"* PREAUTH [CAPABILITY IMAP4rev1] ready\r\n", "", Status::preauth, "CAPABILITY", "ready"},
      {"a4 OK\r\n", "a4", Status::ok, "", ""},
      {"a5 OK [READ-WRITE]\r\n", "a5", Status::ok, "READ-WRITE", ""},
      {"* OK [uidnext 42] Predicted next UID\r\n", "", Status::ok, "UIDNEXT", "Predicted next UID"},
      {"* OK [unclosed bracket text\r\n", "", Status::ok, "", "[unclosed bracket text"},
      {"a6 NO [TRYCREATE]\r\n", "a6", Status::no, "TRYCREATE", ""},
  };
  for (const Case& c : cases) {
    auto s = parse_as<StatusResponse>(c.wire);
    EXPECT_EQ(s.tag, c.tag) << c.wire;
    EXPECT_EQ(s.status, c.status) << c.wire;
    EXPECT_EQ(s.code ? s.code->name : "", c.code) << c.wire;
    EXPECT_EQ(s.text, c.text) << c.wire;
  }
}

TEST(ParseStatus, TypedResponseCodes) {
  auto s = parse_as<StatusResponse>("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n");
  // The code and its number are separate optionals, so both are tested before the dereference
  // below.
  ASSERT_TRUE(s.code && s.code->number);
  // 3857529045 lies above 2147483647, the largest signed 32-bit value, so a parser going through a
  // signed int would fail here.
  EXPECT_EQ(*s.code->number, 3857529045u);

  s = parse_as<StatusResponse>("* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n");
  ASSERT_TRUE(s.code);
  // The eight words after CAPABILITY count, not the keyword itself; counted from zero, index 5 is
  // IDLE. Order on the wire is kept.
  EXPECT_EQ(s.code->capabilities.size(), 8u);
  EXPECT_EQ(s.code->capabilities[5], "IDLE");

  s = parse_as<StatusResponse>("a1 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  ASSERT_TRUE(s.code && s.code->append_uid);
  EXPECT_EQ(s.code->append_uid->uid_validity, 38505u);
  EXPECT_EQ(s.code->append_uid->uid, 3955u);

  s = parse_as<StatusResponse>("a1 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n");
  ASSERT_TRUE(s.code && s.code->copy_uid);
  // The sets stay as the text the server sent. 304,319:320 names three messages and 3956:3958
  // three new UIDs, paired by position, but the parser does not expand either range.
  EXPECT_EQ(s.code->copy_uid->source_set, "304,319:320");
  EXPECT_EQ(s.code->copy_uid->destination_set, "3956:3958");

  s = parse_as<StatusResponse>("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n");
  ASSERT_TRUE(s.code);
  // Flags keep their leading backslash, and "\*" is taken as a flag like the others although it is
  // not a normal atom.
  EXPECT_EQ(s.code->flags, (std::vector<std::string>{"\\Deleted", "\\Seen", "\\*"}));

  // A known code with unreadable arguments keeps its typed field empty.
  s = parse_as<StatusResponse>("* OK [UIDVALIDITY x] odd\r\n");
  ASSERT_TRUE(s.code);
  EXPECT_FALSE(s.code->number.has_value());
  // The raw argument text survives even when no number could be read from it, so a caller can
  // still report what the server sent.
  EXPECT_EQ(s.code->args, "x");
}

TEST(ParseMessageData, CountsAndContinuation) {
  // The number stands before the keyword here, and the word after it decides the type. EXISTS and
  // RECENT give a count, while EXPUNGE gives the sequence number of one message. The lower-case
  // "recent" shows that the keyword is matched without regard to case.
  EXPECT_EQ(parse_as<ExistsData>("* 172 EXISTS\r\n").count, 172u);
  EXPECT_EQ(parse_as<RecentData>("* 1 recent\r\n").count, 1u);
  EXPECT_EQ(parse_as<ExpungeData>("* 44 EXPUNGE\r\n").sequence, 44u);
  EXPECT_EQ(parse_as<ContinuationRequest>("+ idling\r\n").text, "idling");
  // A plus sign directly followed by the line end, without the usual space, is still a
  // continuation request.
  EXPECT_EQ(parse_as<ContinuationRequest>("+\r\n").text, "");
  EXPECT_EQ(parse_as<ContinuationRequest>("+ Ready for literal data\r\n").text, "Ready for literal data");
}

TEST(ParseFetch, ItemsAndEnvelope) {
  // The envelope's fields have no names on the wire and are told apart by position alone: date,
  // subject, from, sender, reply-to, to, cc, bcc, in-reply-to, message-id. Dropping or adding one
  // NIL in this text would shift the later fields.
  auto f = parse_as<FetchData>(
      "* 12 FETCH (UID 4711 FLAGS (\\Seen $Forwarded) RFC822.SIZE 44827 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
      "ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" "
      "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
      "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) "
      "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
      "\"<B27397-0100000@cac.washington.edu>\"))\r\n");
  EXPECT_EQ(f.sequence, 12u);
  // The item fields are optionals, and comparing one with a plain value is false when it is empty,
  // so a missing item fails here without a separate check.
  EXPECT_EQ(f.uid, 4711u);
  ASSERT_TRUE(f.flags);
  EXPECT_EQ(*f.flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(f.rfc822_size, 44827u);
  EXPECT_EQ(f.internal_date, "17-Jul-1996 02:44:25 -0700");
  ASSERT_TRUE(f.envelope);
  const Envelope& e = *f.envelope;
  EXPECT_EQ(e.subject, "IMAP4rev1 WG mtg summary and minutes");
  // Stops the test before the indexing below if the cc list is absent or has another length. The
  // two cc addresses follow each other with no space between their parentheses.
  ASSERT_TRUE(e.cc && e.cc->size() == 2);
  EXPECT_EQ((*e.cc)[1].name, "John Klensin");
  // NIL for a display name gives an empty optional, which differs from a name sent as an empty
  // quoted string.
  EXPECT_EQ((*e.cc)[0].name, std::nullopt);
  EXPECT_EQ((*e.cc)[0].host, "CNRI.Reston.VA.US");
  EXPECT_FALSE(e.bcc.has_value());
  EXPECT_FALSE(e.in_reply_to.has_value());
  EXPECT_EQ(e.message_id, "<B27397-0100000@cac.washington.edu>");
}

// A caller looks a section up by the name it asked for, but servers echo that name with other
// case, quotes or spacing. The lookup has to bridge these differences.
TEST(ParseFetch, SectionsMatchedWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* wire;
    const char* lookup;
    const char* expected;  // nullptr: absent or NIL
  };
  // The first literal is 28 bytes: 24 for the header line's text and 4 for the two line ends,
  // after which the closing parenthesis follows at once. In "{3}" the parser must take exactly
  // "abc" and go on with " UID 9" as the next item. An origin such as <0> is not part of the
  // lookup name, and "" asks for the whole message, so a TEXT section must not answer it.
  const Case cases[] = {
      {"upper-case echo", "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (CONTENT-TYPE)] {28}\r\nContent-Type: text/plain\r\n\r\n)\r\n",
       "HEADER.FIELDS (Content-Type)", "Content-Type: text/plain\r\n\r\n"},
      {"lower-case echo", "* 1 FETCH (body[header.fields (content-type)] \"x\")\r\n", "HEADER.FIELDS (Content-Type)", "x"},
      {"quoted field names", "* 1 FETCH (BODY[HEADER.FIELDS (\"Content-Type\")] \"y\")\r\n",
       "HEADER.FIELDS (Content-Type)", "y"},
      {"extra spaces", "* 1 FETCH (BODY[HEADER.FIELDS ( CONTENT-TYPE )] \"z\")\r\n", "HEADER.FIELDS (Content-Type)", "z"},
      {"whole message", "* 1 FETCH (BODY[] {3}\r\nabc UID 9)\r\n", "", "abc"},
      {"whole message with origin", "* 1 FETCH (BODY[]<0> {3}\r\nabc)\r\n", "", "abc"},
      {"NIL body", "* 1 FETCH (BODY[] NIL)\r\n", "", nullptr},
      {"other section not matched", "* 1 FETCH (BODY[TEXT] \"t\")\r\n", "", nullptr},
      {"part section", "* 1 FETCH (BODY[1.2.MIME] \"m\")\r\n", "1.2.mime", "m"},
  };
  for (const Case& c : cases) {
    auto f = parse_as<FetchData>(c.wire);
    const std::string* got = f.section(c.lookup);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      // A fatal check, because the next line dereferences the pointer. It also ends the loop, so
      // rows after a failing one are not run.
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  }
}

TEST(ParseFetch, UnknownAndStructuredItemsAreSkipped) {
  // Skipping must find the exact end of each unknown item. The literal "{7}" inside BODYSTRUCTURE
  // holds "a b.pdf", with a space that would split an atom, and BINARY uses the "~{2}" literal
  // form. UID and RFC822 stand last on purpose: they come out right only if everything before them
  // was skipped to the byte.
  auto f = parse_as<FetchData>(
      "* 3 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 12 1 NIL NIL NIL NIL)"
      "(\"application\" \"pdf\" (\"name\" {7}\r\na b.pdf) NIL NIL \"base64\" 4096 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL)"
      " \"mixed\" (\"boundary\" \"xyz\") NIL NIL NIL) MODSEQ (624140003) X-GM-LABELS (\\Inbox \"[Gmail]/Sent\") "
      "BODY (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) BINARY[1] ~{2}\r\nhi UID 5 RFC822 {4}\r\nfull)\r\n");
  EXPECT_EQ(f.uid, 5u);
  EXPECT_EQ(f.rfc822, "full");
  // BODY without brackets describes structure and must not be stored as a section; BINARY[1] is
  // not stored as one either, and RFC822 has its own field.
  EXPECT_TRUE(f.sections.empty());
}

TEST(ParseFetch, EnvelopeEdgeForms) {
  // Literal subject, group markers (NIL host), spaces between addresses.
  auto f = parse_as<FetchData>(
      "* 1 FETCH (ENVELOPE (NIL {6}\r\nSub\"j) ((\"Doe, John\" NIL \"jd\" \"x.org\") (NIL NIL \"group\" NIL)"
      "(NIL NIL NIL NIL)) NIL NIL NIL NIL NIL NIL NIL))\r\n");
  ASSERT_TRUE(f.envelope);
  EXPECT_EQ(f.envelope->date, std::nullopt);
  // The 6 bytes of the literal are S, u, b, a quote, j and a closing parenthesis. Neither special
  // character may end the string or the list.
  EXPECT_EQ(f.envelope->subject, "Sub\"j)");
  ASSERT_TRUE(f.envelope->from);
  // Both group markers stay in the list as ordinary entries: the start has a mailbox but no host,
  // the end is all NIL. Code that walks the addresses must expect entries without a host.
  ASSERT_EQ(f.envelope->from->size(), 3u);
  EXPECT_EQ((*f.envelope->from)[0].name, "Doe, John");
  EXPECT_EQ((*f.envelope->from)[1].host, std::nullopt);
}

TEST(ParseList, Forms) {
  struct Case {
    const char* name;
    const char* wire;
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;
    std::string mailbox;
  };
  // Mailbox names come back as sent apart from quoting: backslash escapes are undone, but modified
  // UTF-7 stays encoded. The literal's 9 bytes include two quotes and a slash. In the last row the
  // wire holds two backslashes between quotes, which give a delimiter of one. The extended data
  // after Foo is accepted and left out of the result.
  const Case cases[] = {
      {"atom name", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", {"\\HasNoChildren"}, "/", "INBOX"},
      {"quoted name with space", "* LIST (\\HasNoChildren \\Sent) \".\" \"Gesendete Objekte\"\r\n",
       {"\\HasNoChildren", "\\Sent"}, ".", "Gesendete Objekte"},
      {"NIL delimiter", "* LIST (\\Noselect) NIL \"\"\r\n", {"\\Noselect"}, std::nullopt, ""},
      {"literal name", "* LIST () \"/\" {9}\r\nWork \"Q\"/\r\n", {}, "/", "Work \"Q\"/"},
      {"escaped quote", "* LIST () \"/\" \"a\\\"b\\\\c\"\r\n", {}, "/", "a\"b\\c"},
      {"modified UTF-7 with bracket", "* LIST (\\Drafts) \"/\" [Gmail]/Entw&APw-rfe\r\n", {"\\Drafts"}, "/",
       "[Gmail]/Entw&APw-rfe"},
      {"extended data", "* LIST (\\Subscribed) \"/\" Foo (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n", {"\\Subscribed"}, "/",
       "Foo"},
      {"escaped delimiter", "* LIST () \"\\\\\" X\r\n", {}, "\\", "X"},
  };
  for (const Case& c : cases) {
    auto l = parse_as<ListData>(c.wire);
    EXPECT_EQ(l.attributes, c.attributes) << c.name;
    // A NIL delimiter means a flat namespace and must stay distinct from an empty string, hence
    // the optional.
    EXPECT_EQ(l.delimiter, c.delimiter) << c.name;
    EXPECT_EQ(l.mailbox, c.mailbox) << c.name;
  }
}

TEST(ParseOther, SearchQuotaCapabilityFlags) {
  EXPECT_EQ(parse_as<SearchData>("* SEARCH 2 84 882\r\n").ids, (std::vector<std::uint32_t>{2, 84, 882}));
  EXPECT_TRUE(parse_as<SearchData>("* SEARCH\r\n").ids.empty());
  // The trailing MODSEQ group is not a message id, so two ids remain of the three numbers on the
  // line.
  EXPECT_EQ(parse_as<SearchData>("* SEARCH 1 2 (MODSEQ 917162500)\r\n").ids.size(), 2u);

  // Resources come in triples of name, usage and limit, so six words give two resources. The empty
  // root name is valid.
  auto q = parse_as<QuotaData>("* QUOTA \"\" (STORAGE 1050 1000 MESSAGE 3 100)\r\n");
  EXPECT_EQ(q.root, "");
  ASSERT_EQ(q.resources.size(), 2u);
  EXPECT_EQ(q.resources[0].name, "STORAGE");
  EXPECT_EQ(q.resources[0].usage, 1050u);
  EXPECT_EQ(q.resources[0].limit, 1000u);
  EXPECT_EQ(q.resources[1].name, "MESSAGE");

  auto qr = parse_as<QuotaRootData>("* QUOTAROOT INBOX \"User quota\" \"\"\r\n");
  EXPECT_EQ(qr.mailbox, "INBOX");
  // An empty quoted string is a real root name and counts as an entry; a line with no roots at all
  // gives an empty list, as the next check shows.
  EXPECT_EQ(qr.roots, (std::vector<std::string>{"User quota", ""}));
  EXPECT_TRUE(parse_as<QuotaRootData>("* QUOTAROOT comp.mail.mime\r\n").roots.empty());

  EXPECT_EQ(parse_as<CapabilityData>("* CAPABILITY IMAP4rev1 MOVE IDLE\r\n").capabilities.size(), 3u);
  EXPECT_EQ(parse_as<FlagsData>("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n").flags.size(), 5u);

  // Well-formed data without a type of its own is kept under its keyword instead of being refused.
  // With a leading number, as in "* 5 VANISHED 1", the name is the word after the number.
  auto o = parse_as<OtherData>("* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)\r\n");
  EXPECT_EQ(o.name, "STATUS");
  EXPECT_EQ(parse_as<OtherData>("* ENABLED\r\n").name, "ENABLED");
  EXPECT_EQ(parse_as<OtherData>("* 5 VANISHED 1\r\n").name, "VANISHED");
}

TEST(ParseErrors, RefusedForms) {
  // Numbers must fit 32 bits: 4294967296 is one more than the largest value. The literal of 10
  // bytes has just 6 left after its line end. BYE is valid untagged but refused with a tag. The
  // long run of open parentheses must come back as an error value too, however deep the nesting
  // goes.
  const char* cases[] = {
      "",
      "\r\n",
      "a1\r\n",
      "a1 MAYBE done\r\n",
      "a1 BYE done\r\n",
      "* 12 FETCH (UID x)\r\n",
      "* 12 FETCH (UID 1\r\n",
      "* 99999999999 EXISTS\r\n",
      "* 1 FETCH (UID 4294967296)\r\n",
      "* 1 FETCH (BODY[] {10}\r\nabc)\r\n",
      "* 1 FETCH (ENVELOPE (NIL NIL))\r\n",
      "* 1 FETCH (FLAGS (\\Seen)\r\n",
      "* LIST () \"/\"\r\n",
      "* LIST (\\X) \"/\" \"unterminated\r\n",
      "* QUOTA root (STORAGE ten 100)\r\n",
      "* SEARCH 1 x\r\n",
      "* 1 FETCH (UID 1) trailing\r\n",
      "* 1 FETCH (BODYSTRUCTURE ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((\r\n",
  };
  for (const char* wire : cases) {
    auto r = parse_response(wire);
    EXPECT_FALSE(r.has_value()) << wire;
    // Reading error() from a result that holds a value is undefined, so the detail checks run
    // after a refusal alone.
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::parse) << wire;
      EXPECT_TRUE(r.error().display().starts_with("parse: ")) << wire;
    }
  }
}

TEST(ResponseLog, FirstLineOnly) {
  // The log text ends at the first line end, so the literal's content stays out of the log; " ..."
  // marks that more followed. A one-line response loses its line end and gets no mark.
  EXPECT_EQ(response_log_text("* 1 FETCH (BODY[] {5}\r\nhello)\r\n"), "* 1 FETCH (BODY[] {5} ...");
  EXPECT_EQ(response_log_text("a1 OK done\r\n"), "a1 OK done");
}

TEST(ImapErrorText, SevenKinds) {
  EXPECT_EQ((ImapError{ErrorKind::io, "read: reset"}).display(), "io: read: reset");
  EXPECT_EQ((ImapError{ErrorKind::bad, "Unknown command"}).display(), "bad response: Unknown command");
  EXPECT_EQ((ImapError{ErrorKind::no, "[NONEXISTENT] Mailbox doesn't exist"}).display(),
            "no response: [NONEXISTENT] Mailbox doesn't exist");
  // Connection loss and a refused append have fixed texts that drop the detail, here "whatever"
  // and "z". Code that needs the detail cannot get it from display().
  EXPECT_EQ((ImapError{ErrorKind::connection_lost, "whatever"}).display(), "connection lost");
  EXPECT_EQ((ImapError{ErrorKind::parse, "x"}).display(), "parse: x");
  EXPECT_EQ((ImapError{ErrorKind::validate, "y"}).display(), "validate: y");
  EXPECT_EQ((ImapError{ErrorKind::append_refused, "z"}).display(), "could not append mail to mailbox");
  // The general error carries the full display text, prefix included, not the bare detail.
  EXPECT_EQ((ImapError{ErrorKind::validate, "y"}).to_error().message, "validate: y");
}

}  // namespace
}  // namespace velto::imap
