// The MIME facade against the hand-written corpus: the flat part list, part
// classes and decoded content, header values, and the two body views.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "mime/init.hpp"
#include "mime/message.hpp"

namespace velto::mime {
namespace {

// Binary mode keeps the CRLFs as they are in the file, which the expected contents depend on. A
// file that cannot be opened gives an empty string, and parse_message returns no message for that,
// so the mistake shows up in parsed under the file's name.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTO_MAIL_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ASSERT cannot be used in a function that returns a value, so a failed parse is recorded with
// EXPECT and the caller goes on with an empty Message. Tests that index into parts() therefore
// check its size first.
Message parsed(const std::string& name) {
  auto m = parse_message(fixture(name));
  EXPECT_TRUE(m.has_value()) << name;
  return m ? *std::move(m) : Message();
}

// Gives one word per part, class and MIME type joined by a colon, as in "html:text/html". That way
// a whole part list is compared, and printed on failure, as a single string.
std::string kinds_of(const Message& m) {
  std::string out;
  for (const Part& p : m.parts()) {
    if (!out.empty()) out += ' ';
    // There is no default branch: a kind not named here would leave only ":type/subtype" in the
    // output.
    switch (p.kind) {
      case ContentKind::text: out += "text"; break;
      case ContentKind::html: out += "html"; break;
      case ContentKind::binary: out += "binary"; break;
      case ContentKind::inline_binary: out += "inline"; break;
      case ContentKind::message: out += "message"; break;
      case ContentKind::multipart: out += "multipart"; break;
    }
    out += ":" + p.content_type.mime_type();
  }
  return out;
}

TEST(MimeParts, FlatListInDocumentOrderWithClasses) {
  struct Case {
    const char* file;
    const char* kinds;
  };
  // The class does not follow from the type alone: in inline-images.eml two images are "binary"
  // and the third is "inline". A truncated message still lists the part that was cut off.
  const Case cases[] = {
      {"alternative-in-mixed.eml",
       "multipart:multipart/mixed multipart:multipart/alternative text:text/plain html:text/html "
       "binary:application/pdf"},
      // The attached messages are one entry each; their parts are not listed.
      {"forwarded.eml", "multipart:multipart/mixed text:text/plain message:message/rfc822 message:message/rfc822"},
      {"inline-images.eml",
       "multipart:multipart/related html:text/html binary:image/png binary:image/gif inline:image/jpeg"},
      {"html-only.eml", "html:text/html"},
      {"plain.eml", "text:text/plain"},
      {"truncated.eml", "multipart:multipart/mixed text:text/plain binary:application/pdf"},
      // A part without a content type is text/plain, as MIME says.
      {"name-and-filename.eml",
       "multipart:multipart/mixed text:text/plain binary:application/pdf binary:application/pdf "
       "binary:application/octet-stream text:text/plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds_of(parsed(c.file)), c.kinds) << c.file;
}

TEST(MimeParts, ContainerChildrenPointIntoTheFlatList) {
  Message m = parsed("alternative-in-mixed.eml");
  ASSERT_EQ(m.parts().size(), 5u);
  // Children are positions in parts(), not nested objects. The outer multipart has 1 and 4; parts
  // 2 and 3 are missing from its list because they belong to the alternative at 1.
  EXPECT_EQ(m.parts()[0].children, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(m.parts()[1].children, (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(m.parts()[4].children.empty());
}

TEST(MimeParts, ContentIsDecoded) {
  struct Case {
    const char* file;
    // Position in the flat list. In a multipart message 0 is the container, in a single-part
    // message it is the body itself.
    std::size_t part;
    // A std::string rather than a char pointer, because one expected content starts with a NUL
    // byte. It is built with an explicit length of 6; without that it would end up empty.
    std::string content;
  };
  const Case cases[] = {
      // The line break before a boundary belongs to the boundary.
      {"two-text-bodies.eml", 1, "short text"},
      {"two-text-bodies.eml", 2, "a longer text body.."},
      // Quoted-printable with a soft line break, Latin-1 to UTF-8.
      {"encodings.eml", 1, "Caf\u00e9 cr\u00e8me, soft line break and = sign."},
      {"encodings.eml", 2, std::string("\x00\x01\x02\xfd\xfe\xff", 6)},
      {"alternative-in-mixed.eml", 4, "%PDF-1.4\n%\xc7\xec\x8f\xa2\n"},
      {"html-only.eml", 0, "<html><body><h1>Order</h1><p>Thank you &amp; goodbye.</p></body></html>\r\n"},
      // What arrived of a truncated part is kept.
      {"truncated.eml", 1, "first part complete"},
      {"truncated.eml", 2, "%PDF-1.4\n"},
      {"plain.eml", 0, "Just one part.\r\n"},
      // A header block without its blank line ends at the first line that is
      // not a field; the body is kept.
      {"no-blank-line.eml", 0, "This line starts the body.\r\nAnd this one continues it.\r\n"},
      {"alternative-in-mixed.eml", 0, ""},
  };
  for (const Case& c : cases) {
    Message m = parsed(c.file);
    // Stops before the index below could run past the end when a fixture yields fewer parts than
    // expected.
    ASSERT_LT(c.part, m.parts().size()) << c.file;
    EXPECT_EQ(m.parts()[c.part].content, c.content) << c.file << " part " << c.part;
  }
}

TEST(MimeParts, TextCharsets) {
  Message m = parsed("charsets.eml");
  // The label is only a hint. With an unknown one, text that is valid UTF-8 is taken as such and
  // anything else falls back to windows-1252. With a UTF-8 label there is no such fallback: a
  // broken byte becomes U+FFFD.
  const std::vector<std::string> expected = {
      "unknown, valid UTF-8: Gr\u00fc\u00dfe",
      "unknown, not UTF-8: Gr\u00fc\u00dfe \u20ac",  // read as windows-1252
      "wrong label: na\u00efve",                      // us-ascii that is really UTF-8
      "broken UTF-8: caf\ufffd",
      "\u041f\u0440\u0438\u0432\u0435\u0442",
      "no charset: \u00e9t\u00e9",
  };
  // One more than the expected texts, since part 0 is the multipart container; expected[i] belongs
  // to part i + 1.
  ASSERT_EQ(m.parts().size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m.parts()[i + 1].content, expected[i]) << "part " << i + 1;
    // Whatever the label said, the content handed out must be valid UTF-8.
    EXPECT_TRUE(utf8::is_valid(m.parts()[i + 1].content));
  }
}

TEST(MimeCharset, DecodeTable) {
  struct Case {
    std::string bytes;
    const char* charset;
    std::string text;
  };
  const Case cases[] = {
      {"abc", "", "abc"},
      {"\xc3\xa9", "UTF-8", "\u00e9"},
      {"\xe9", "utf-8", "\ufffd"},
      {"\xe9\x80", "ISO-8859-1", "\u00e9\u20ac"},  // the Latin-1 label means windows-1252
      {"\xe9", "\"latin1\"", "\u00e9"},
      {"\xa4", "iso-8859-15", "\u20ac"},
      {"\xc3\xa9", "x-nobody-knows", "\u00e9"},
      {"\xe9", "x-nobody-knows", "\u00e9"},
      {std::string("\xff\xfe" "a\x00", 4), "utf-16", "a"},
      {"+AOk-", "utf-7", "\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_charset(c.bytes, c.charset), c.text) << c.charset;
}

// An attached message is a full Message of its own: subject and body views are asked of
// `attached`, while the outer list holds just one entry for it.
TEST(MimeParts, AttachedMessagesAreParsedOneEntryEach) {
  Message m = parsed("forwarded.eml");
  const Part& with_name = m.parts()[2];
  ASSERT_TRUE(with_name.attached);
  EXPECT_EQ(with_name.attached->subject(), "Original subject");
  EXPECT_EQ(with_name.attached->text_body(0), "Original text.");
  EXPECT_EQ(with_name.attached->html_body(0), "<p>Original text.</p>");
  // Its content is the attached message's text.
  EXPECT_TRUE(with_name.content.starts_with("From: \"Carol Sender\" <carol@example.org>\r\n")) << with_name.content;
  const Part& without = m.parts()[3];
  ASSERT_TRUE(without.attached);
  // A missing Subject gives no value, which is different from an empty subject.
  EXPECT_FALSE(without.attached->subject().has_value());
}

// MIME allows only 7bit, 8bit or binary for message/rfc822, yet base64 occurs. The part has to be
// decoded before it is parsed; the inner headers cannot be found in the encoded text.
TEST(MimeParts, AttachedMessageWithATransferEncodingIsStillAMessage) {
  const std::string text =
      "Subject: outer\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "U3ViamVjdDogaW5uZXINCg0KYm9keQ0K\r\n--b--\r\n";
  auto m = parse_message(text);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->parts().size(), 2u);
  EXPECT_EQ(m->parts()[1].kind, ContentKind::message);
  // The content is the decoded text, not the base64 that arrived.
  EXPECT_EQ(m->parts()[1].content, "Subject: inner\r\n\r\nbody\r\n");
  ASSERT_TRUE(m->parts()[1].attached);
  EXPECT_EQ(m->parts()[1].attached->subject(), "inner");
}

TEST(MimeParse, NoMessageOnlyForEmptyText) {
  EXPECT_FALSE(parse_message("").has_value());
  // A text without any header is all body.
  auto body_only = parse_message("just words\r\n");
  ASSERT_TRUE(body_only);
  ASSERT_EQ(body_only->parts().size(), 1u);
  EXPECT_EQ(body_only->parts()[0].content, "just words\r\n");
  EXPECT_TRUE(body_only->headers().empty());
}

// --- header fields ---

const HeaderField* field(const std::vector<HeaderField>& fields, std::string_view name) {
  // Returns the first match, while subject() and address_field() take the last. The pointer leads
  // into the given vector, so it is valid only as long as the message that owns the fields.
  // Callers get a null pointer when the name is absent.
  for (const HeaderField& f : fields) {
    if (f.is(name)) return &f;
  }
  return nullptr;
}

TEST(MimeHeaders, FieldsInOrderWithParsedValues) {
  Message m = parsed("alternative-in-mixed.eml");
  std::vector<std::string> names;
  for (const HeaderField& f : m.headers()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                             "Content-Type"}));
  EXPECT_EQ(m.subject(), "Quarterly r\u00e9port");

  const AddressList* to = m.address_field("To");
  ASSERT_TRUE(to);
  // A group is one entry however many members it has. Here that makes two entries but three
  // mailboxes, as mailboxes() goes into the group.
  ASSERT_EQ(to->entries.size(), 2u);
  const auto* group = std::get_if<AddressGroup>(&to->entries[0]);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->name, "Team");
  EXPECT_EQ(group->members, (std::vector<Mailbox>{{"", "anna@example.org"}, {"Bo B.", "bo@example.org"}}));
  EXPECT_EQ(to->mailboxes().size(), 3u);
  const AddressList* from = m.address_field("From");
  ASSERT_TRUE(from);
  // The comma inside the quoted display name must not split the address in two.
  EXPECT_EQ(from->mailboxes(), (std::vector<Mailbox>{{"Doe, John", "john.doe@example.org"}}));

  auto date = m.date();
  ASSERT_TRUE(date);
  // The offset is kept in the text form but taken into account in the number: 10:00 at +01:00 is
  // 09:00 UTC, which is 1709629200. Weekday 2 is the Tuesday, with Monday as 1.
  EXPECT_EQ(date->rfc3339(), "2024-03-05T10:00:00+01:00");
  EXPECT_EQ(date->weekday, 2);
  EXPECT_EQ(date->unix_seconds(), 1709629200);

  const HeaderField* ct = field(m.headers(), "content-type");
  ASSERT_TRUE(ct && ct->content_type());
  EXPECT_EQ(ct->content_type()->mime_type(), "multipart/mixed");
  // Parameter names match in any case. The parsed value has lost its quotes, while raw_value below
  // still has them.
  EXPECT_EQ(*ct->content_type()->parameter("BOUNDARY"), "outer");
  EXPECT_EQ(ct->raw_value, "multipart/mixed; boundary=\"outer\"");
  const HeaderField* id = field(m.headers(), "Message-ID");
  ASSERT_TRUE(id && id->text());
  // Message-ID is plain text and keeps its angle brackets, unlike the ids in References and
  // In-Reply-To, which come as a list.
  EXPECT_EQ(*id->text(), "<alt-1@example.org>");
}

TEST(MimeHeaders, FileNameParametersAreDecoded) {
  Message m = parsed("encoded-filenames.eml");
  ASSERT_EQ(m.parts().size(), 5u);
  auto disposition_filename = [](const Part& p) -> std::string {
    const HeaderField* d = field(p.headers, "Content-Disposition");
    if (!d || !d->content_type()) return "<none>";
    const std::string* v = d->content_type()->parameter("filename");
    return v ? *v : "<none>";
  };
  EXPECT_EQ(disposition_filename(m.parts()[2]), "R\u00e9sum\u00e9 final.pdf");  // RFC 2231
  // This name stands in the Content-Type field, not in Content-Disposition, so it is read from the
  // part directly.
  EXPECT_EQ(*m.parts()[3].content_type.parameter("name"), "\u00dcbersicht.pdf");  // RFC 2047
  EXPECT_EQ(disposition_filename(m.parts()[4]), "\u65e5\u672c.txt");             // continuations
  const HeaderField* d = field(m.parts()[2].headers, "Content-Disposition");
  EXPECT_EQ(d->content_type()->type, "attachment");
  EXPECT_TRUE(d->content_type()->subtype.empty());
}

TEST(MimeHeaders, ValueKindsByFieldName) {
  const std::string text =
      "Received: from a by b; Tue, 5 Mar 2024 10:00:00 +0000\r\n"
      "Date: not a date\r\n"
      "Resent-Date: 5 Mar 24 10:00 EST\r\n"
      "Keywords: one, two ,three\r\n"
      "References: <a@x> <b@y>\r\n"
      "In-Reply-To: <b@y>\r\n"
      "Content-Type: garbage\r\n"
      "Comments:  \r\n"
      "X-Folded: first\r\n second\r\n"
      "Subject: =?iso-8859-1?q?caf=E9?= =?utf-8?b?4oKs?=\r\n"
      "\r\nbody\r\n";
  auto m = parse_message(text);
  ASSERT_TRUE(m);
  const auto& h = m->headers();
  // The checks below go by position, in the order of the lines above. The folded X-Folded field
  // takes two lines but counts once.
  ASSERT_EQ(h.size(), 10u);
  EXPECT_TRUE(std::holds_alternative<Trace>(h[0].value));
  ASSERT_TRUE(h[1].text());  // an unreadable date is given as text
  EXPECT_EQ(*h[1].text(), "not a date");
  ASSERT_TRUE(h[2].date());
  // The two-digit year 24 is read as 2024, and the zone name EST becomes -05:00.
  EXPECT_EQ(h[2].date()->rfc3339(), "2024-03-05T10:00:00-05:00");
  ASSERT_TRUE(h[3].texts());
  EXPECT_EQ(*h[3].texts(), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(h[4].texts());
  // The ids lose their angle brackets here.
  EXPECT_EQ(*h[4].texts(), (std::vector<std::string>{"a@x", "b@y"}));
  ASSERT_TRUE(h[5].texts());
  // In-Reply-To is a list even when it holds a single id.
  ASSERT_TRUE(h[6].text());  // not a content type
  // A field with nothing but blanks is still listed, with no value at all rather than an empty
  // text.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(h[7].value));
  ASSERT_TRUE(h[8].text());
  // Unfolding joins the two lines with one space in the value; raw_value keeps the line break as
  // it came.
  EXPECT_EQ(*h[8].text(), "first second");
  EXPECT_EQ(h[8].raw_value, "first\r\n second");
  EXPECT_EQ(m->subject(), "caf\u00e9\u20ac");
  // The Date field is there but unreadable, and the readable Resent-Date does not stand in for it.
  EXPECT_FALSE(m->date().has_value());
  // With the Content-Type unreadable the body is text/plain.
  EXPECT_EQ(m->parts()[0].content_type.mime_type(), "text/plain");
}

TEST(MimeHeaders, LastOccurrenceCounts) {
  auto m = parse_message("Subject: first\r\nSubject: second\r\nTo: a@x\r\nTo: b@y\r\n\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject(), "second");
  ASSERT_TRUE(m->address_field("to"));
  // The second To replaces the first; the two lists are not merged.
  EXPECT_EQ(m->address_field("to")->mailboxes(), (std::vector<Mailbox>{{"", "b@y"}}));
}

TEST(MimeHeaders, RawEightBitHeadersBecomeUtf8) {
  auto m = parse_message("Subject: caf\xc3\xa9 \r\nX-Latin: caf\xe9\r\n\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject(), "caf\u00e9");
  ASSERT_TRUE(m->headers()[1].text());
  EXPECT_EQ(*m->headers()[1].text(), "caf\u00e9");
  EXPECT_TRUE(utf8::is_valid(m->headers()[1].raw_value));
}

// --- body views ---

std::vector<std::string> view(const Message& m, bool html) {
  std::vector<std::string> out;
  // The loop has no limit of its own. Bodies are numbered without gaps from 0, so the first
  // position that gives nothing is the end.
  for (std::size_t i = 0;; ++i) {
    auto b = html ? m.html_body(i) : m.text_body(i);
    if (!b) break;
    out.push_back(*b);
  }
  return out;
}

TEST(MimeBodyViews, ByPositionWithConversion) {
  struct Case {
    const char* file;
    std::vector<std::string> text;
    std::vector<std::string> html;
  };
  // Both views are compared by position. When a message has only one of the two forms, the other
  // view is converted from it, so text and HTML have the same number of entries in these cases.
  const Case cases[] = {
      {"alternative-in-mixed.eml",
       {"Hello team,\r\nthe report is attached."},
       {"<p>Hello team,<br>the report is <b>attached</b>.</p>"}},
      // HTML only: the text view shows it as text.
      {"html-only.eml",
       {"Order Thank you & goodbye."},
       {"<html><body><h1>Order</h1><p>Thank you &amp; goodbye.</p></body></html>\r\n"}},
      // Text only: the HTML view shows it escaped, line breaks kept.
      {"plain.eml", {"Just one part.\r\n"}, {"Just one part.<br>\r\n"}},
      {"two-text-bodies.eml", {"short text", "a longer text body.."}, {"short text", "a longer text body.."}},
      // multipart/related: only the first part is a body; images are never in a view.
      {"inline-images.eml",
       {"  "},  // placeholder, checked below
       {"<html><body><img src=\"cid:logo@example.org\"><img src=\"cid:\"></body></html>"}},
      {"forwarded.eml", {"Two forwarded messages below."}, {"Two forwarded messages below."}},
  };
  for (const Case& c : cases) {
    Message m = parsed(c.file);
    if (std::string(c.file) != "inline-images.eml") EXPECT_EQ(view(m, false), c.text) << c.file;
    EXPECT_EQ(view(m, true), c.html) << c.file;
  }
  // An HTML part whose text is only markup gives an empty text body.
  EXPECT_EQ(view(parsed("inline-images.eml"), false), std::vector<std::string>{""});
}

TEST(MimeBodyViews, AlternativeChoosesPerView) {
  // Text and HTML in an alternative, then a second text part after it.
  const std::string text =
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
      "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n"
      "Content-Type: text/plain\r\n\r\nplain\r\n--a\r\nContent-Type: text/html\r\n\r\n<i>rich</i>\r\n--a--\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nfooter\r\n"
      "--m\r\nContent-Type: text/plain; name=notes.txt\r\n\r\nattached\r\n--m--\r\n";
  auto m = parse_message(text);
  ASSERT_TRUE(m);
  // The alternative gives each view its own version, and the footer after it goes to both. The
  // last part is text/plain as well, but it has a name and therefore appears in neither view.
  EXPECT_EQ(view(*m, false), (std::vector<std::string>{"plain", "footer"}));
  EXPECT_EQ(view(*m, true), (std::vector<std::string>{"<i>rich</i>", "footer"}));
}

TEST(MimeBodyViews, AlternativeBelowAPartThatChoseTextDoesNotCrash) {
  // Inside the outer alternative the first text part stops the HTML list;
  // the inner alternative's HTML part then has no list to go to.
  const std::string text =
      "Content-Type: multipart/alternative; boundary=o\r\n\r\n--o\r\n"
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
      "Content-Type: text/plain\r\n\r\nfirst\r\n--m\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
      "Content-Type: text/html\r\n\r\n<b>inner</b>\r\n--i--\r\n--m--\r\n--o--\r\n";
  auto m = parse_message(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(view(*m, false), (std::vector<std::string>{"first"}));
  // The HTML view shows the converted first text. The inner HTML part appears in neither view.
  EXPECT_EQ(view(*m, true), (std::vector<std::string>{"first"}));
}

TEST(MimeConversions, TextToHtml) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each character is escaped once, so "<" becomes "&lt;" and its ampersand is not escaped again.
  // A CRLF is one line break and gets one <br>; the original break characters stay behind the tag.
  const Case cases[] = {
      {"", ""},
      {"a < b & c > \"d\" 'e'", "a &lt; b &amp; c &gt; &quot;d&quot; &#39;e&#39;"},
      {"one\r\ntwo\nthree\rfour", "one<br>\r\ntwo<br>\nthree<br>\rfour"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_to_html(c.in), c.out) << c.in;
}

TEST(MimeInit, ParsingFromManyThreadsAtOnce) {
  const std::string text = fixture("alternative-in-mixed.eml");
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts and does not grow. Each thread
  // writes only its own element, so no lock is needed.
  std::vector<std::string> subjects(8);
  for (std::size_t t = 0; t < subjects.size(); ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs. The rest is held
    // by reference, which works because all threads are joined before these locals end.
    threads.emplace_back([&, t] {
      // Each thread makes this call itself, so the initialization is also reached from several
      // threads at once.
      ensure_initialized();
      for (int i = 0; i < 20; ++i) {
        auto m = parse_message(text);
        subjects[t] = m ? m->subject().value_or("") : "<none>";
      }
    });
  }
  // The subjects may be read only after the joins; before that a thread could still be writing.
  for (auto& th : threads) th.join();
  for (const std::string& s : subjects) EXPECT_EQ(s, "Quarterly r\u00e9port");
}

}  // namespace
}  // namespace velto::mime
