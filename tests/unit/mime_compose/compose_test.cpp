// The message builder for sending: whole texts with a fixed clock and fixed
// boundaries, the envelope, and request texts that try to add header lines
// or parts.
#include "mime/compose.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "mime/message.hpp"
#include "records/message.hpp"

namespace velto::mime {
namespace {

// Builds send requests, passes them to compose_message and checks the result in one of two ways.
// The golden tests compare every byte, which works only because the clock and both boundaries are
// fixed. The others read the message back with parse_message and compare its parts and fields, or
// check how the error text starts. Cases start from one small valid request and change it, so a
// failure points at the change.
constexpr std::int64_t kClock = 1709632800;  // Tue, 05 Mar 2024 10:00:00 +0000

// The first boundary marks the multipart/alternative part and the second the multipart/mixed one
// around it. Tests that pass only the clock leave both to the writer.
ComposeOptions fixed() { return ComposeOptions{kClock, "ALT", "MIX"}; }

// Composes without error as it stands, which the refusal cases rely on. The recipient has no name,
// so its header shows the bare address, and the body uses bare LFs, so the writer has to turn them
// into CRLF.
records::SendRequest basic() {
  records::SendRequest r;
  r.from = {"Alice", "alice@example.org"};
  r.to = {{"", "bob@example.org"}};
  r.subject = "Hello";
  r.text_body = "Hi Bob,\nsee you.\n";
  return r;
}

// Takes raw bytes and does the base64 step itself; the name and type go through unchecked, so a
// test can pass a malformed type. Cases that need malformed base64 fill the struct directly
// instead.
records::AttachmentData attachment(std::string name, std::string type, std::string bytes) {
  return {std::move(name), std::move(type), base64::encode(bytes)};
}

// Names, Cc, Bcc kept out of the header, non-ASCII subject and HTML.
TEST(ComposeMessage, GoldenAlternative) {
  auto r = basic();
  r.from = {"J\xc3\xbcrgen", "juergen@example.org"};
  r.to = {{"", "bob@example.org"}, {"Carol C.", "carol@example.org"}};
  // The quotes are part of the request text here: the comma would be refused without them. The
  // reader removes them and the writer puts its own back, as it also does for Carol C., who was
  // given without any.
  r.cc = {{"\"Doe, Dan\"", "dan@example.org"}};
  r.bcc = {{"Eve", "eve@example.org"}};
  // The literal is split before the e because \x9f followed by e would be read as one longer hex
  // escape.
  r.subject = "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen";
  r.html_body = "<p>Hi \xe2\x82\xac</p>";
  auto m = compose_message(r, fixed());
  ASSERT_TRUE(m) << m.error().message;
  // The empty line before each boundary is no slip. The body's own last CRLF comes first, and the
  // next CRLF belongs to the boundary line, so dropping one would cost the part its final line
  // end.
  EXPECT_EQ(m->bytes,
            "From: =?iso-8859-1?q?J=FCrgen?= <juergen@example.org>\r\n"
            "To: bob@example.org, \"Carol C.\" <carol@example.org>\r\n"
            "Cc: \"Doe, Dan\" <dan@example.org>\r\n"
            "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?=\r\n"
            "Date: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=ALT\r\n"
            "\r\n"
            "--ALT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Hi Bob,\r\n"
            "see you.\r\n"
            "\r\n"
            "--ALT\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "PHA+SGkg4oKsPC9wPg==\r\n"
            "\r\n"
            "--ALT--\r\n");
  EXPECT_EQ(m->sender, "juergen@example.org");
  // The envelope holds bare addresses in the order to, cc, bcc. Eve appears here and nowhere in
  // the bytes above.
  EXPECT_EQ(m->recipients,
            (std::vector<std::string>{"bob@example.org", "carol@example.org", "dan@example.org", "eve@example.org"}));
}

// Attachments after the alternative part: a non-ASCII file name in the RFC
// 2231 form, an attached message embedded as it is (its bare LFs made CRLF),
// a content type that does not parse replaced, the attached-message type in
// other letter case treated like any type.
TEST(ComposeMessage, GoldenWithAttachments) {
  auto r = basic();
  // The length 12 is given because the data has a NUL after its first 9 bytes, where a C string
  // would end. Twelve bytes make exactly 16 base64 characters, so the expected text has no
  // padding.
  r.attachments.push_back(
      attachment("r\xc3\xa9sum\xc3\xa9.pdf", "application/pdf", std::string("%PDF-1.4\n\x00\xff\xfe", 12)));
  r.attachments.push_back(attachment("fwd.eml", "message/rfc822", "Subject: inner\nX: y\n\nline one\nline \xc3\xa4\n"));
  r.attachments.push_back(attachment("notes.txt", "not a type", "plain words\n"));
  r.attachments.push_back(attachment("Fwd.eml", "Message/RFC822", "Subject: other\r\n\r\nbody\r\n"));
  auto m = compose_message(r, fixed());
  ASSERT_TRUE(m) << m.error().message;
  // The alternative part is closed with --ALT-- before the first attachment, which keeps the
  // attachments beside the body and not among its alternatives.
  EXPECT_EQ(m->bytes,
            "From: Alice <alice@example.org>\r\n"
            "To: bob@example.org\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=MIX\r\n"
            "\r\n"
            "--MIX\r\n"
            "Content-Type: multipart/alternative; boundary=ALT\r\n"
            "\r\n"
            "--ALT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Hi Bob,\r\n"
            "see you.\r\n"
            "\r\n"
            "--ALT--\r\n"
            "\r\n"
            "--MIX\r\n"
            "Content-Type: application/pdf\r\n"
            "Content-Disposition: attachment; filename*=iso-8859-1''r%E9sum%E9.pdf\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "JVBERi0xLjQKAP/+\r\n"
            "\r\n"
            "--MIX\r\n"
            "Content-Type: message/rfc822\r\n"
            "Content-Disposition: attachment; filename=fwd.eml\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Subject: inner\r\n"
            "X: y\r\n"
            "\r\n"
            "line one\r\n"
            "line \xc3\xa4\r\n"
            "\r\n"
            "--MIX\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Disposition: attachment; filename=notes.txt\r\n"
            "\r\n"
            "plain words\r\n"
            "\r\n"
            "--MIX\r\n"
            "Content-Type: Message/RFC822\r\n"
            "Content-Disposition: attachment; filename=Fwd.eml\r\n"
            "\r\n"
            "Subject: other\r\n"
            "\r\n"
            "body\r\n"
            "\r\n"
            "--MIX--\r\n");
}

// Composes each body and reads it back, so that only the nesting and order of the parts matter,
// not the boundary text. A container is listed before the parts inside it.
TEST(ComposeMessage, BodyShapes) {
  struct Case {
    const char* name;
    std::string text, html;
    bool with_attachment;
    std::vector<std::string> types;  // every part in document order
  };
  const std::vector<Case> cases = {
      {"text only", "hi", "", false, {"multipart/alternative", "text/plain"}},
      {"empty text still a part", "", "", false, {"multipart/alternative", "text/plain"}},
      {"text and html", "hi", "<b>hi</b>", false, {"multipart/alternative", "text/plain", "text/html"}},
      {"attachment after the alternative part", "hi", "", true,
       {"multipart/mixed", "multipart/alternative", "text/plain", "image/png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = basic();
    r.text_body = c.text;
    r.html_body = c.html;
    if (c.with_attachment) r.attachments.push_back(attachment("p.png", "image/png", "\x89PNG"));
    auto m = compose_message(r, ComposeOptions{kClock});  // boundaries of the writer's choosing
    ASSERT_TRUE(m) << m.error().message;
    auto parsed = parse_message(m->bytes);
    ASSERT_TRUE(parsed);
    std::vector<std::string> types;
    for (const auto& p : parsed->parts()) types.push_back(p.content_type.mime_type());
    EXPECT_EQ(types, c.types);
    // The text part sits at index 1 after the alternative container, or at 2 when a mixed
    // container comes first. Its content must equal the request text exactly, so "hi" gains no
    // line end.
    EXPECT_EQ(parsed->parts()[c.with_attachment ? 2 : 1].content, c.text);
  }
}

// Each error starts with the field or step that failed; for the first case the mailbox reader's
// own message follows it.
TEST(ComposeMessage, Refusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(records::SendRequest&);
    std::string error;  // the start of the error text
  };
  // In the attachment case YWJj and ZGVm are valid base64 by themselves, so the line break between
  // them is the sole reason to refuse. Clearing to leaves no recipient because the basic request
  // has no cc or bcc.
  const std::vector<Case> cases = {
      {"from name with a comma", [](records::SendRequest& r) { r.from.name = "Doe, John"; },
       "Invalid from: \",\" at offset 3 must be quoted"},
      {"from without address", [](records::SendRequest& r) { r.from.email = ""; }, "Invalid from: "},
      {"to name with a comma", [](records::SendRequest& r) { r.to = {{"Doe, John", "j@example.org"}}; },
       "Invalid to: "},
      {"to address with a line break",
       [](records::SendRequest& r) { r.to = {{"", "j@example.org\r\nBcc: x@example.org"}}; }, "Invalid to: "},
      {"cc without @", [](records::SendRequest& r) { r.cc = {{"", "nobody"}}; }, "Invalid cc: "},
      {"bcc list of two", [](records::SendRequest& r) { r.bcc = {{"", "a@example.org, b@example.org"}}; },
       "Invalid bcc: "},
      {"attachment with a line break",
       [](records::SendRequest& r) { r.attachments = {{"a", "text/plain", "YWJj\r\nZGVm"}}; },
       "Attachment decode: "},
      {"no recipient at all", [](records::SendRequest& r) { r.to.clear(); }, "Build: "},
      // The first failure in request order wins: addresses before attachments.
      {"address before attachment",
       [](records::SendRequest& r) {
         // Both values are bad: the address has no @ and the data is not base64. The error must
         // name the address.
         r.bcc = {{"", "bad"}};
         r.attachments = {{"a", "text/plain", "!!"}};
       },
       "Invalid bcc: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = basic();
    c.change(r);
    auto m = compose_message(r, fixed());
    ASSERT_FALSE(m);
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message is free.
    EXPECT_EQ(m.error().message.rfind(c.error, 0), 0u) << m.error().message;
  }
}

TEST(ComposeMessage, AttachmentDataInEveryBase64Form) {
  // Four spellings of the bytes FB FF: the standard and the URL alphabet, each with and without
  // padding. The values 62, 63 and 60 give 111110 111111 111100, which is two whole bytes and two
  // spare zero bits.
  for (std::string data : {"+/8=", "+/8", "-_8=", "-_8"}) {
    SCOPED_TRACE(data);
    auto r = basic();
    r.attachments = {{"b.bin", "application/octet-stream", data}};
    auto m = compose_message(r, fixed());
    ASSERT_TRUE(m) << m.error().message;
    auto parsed = parse_message(m->bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->parts().back().content, "\xfb\xff");
  }
}

// No text of the request adds a header line or a part: each case is read back
// and must show exactly the expected fields and parts.
TEST(ComposeMessage, RequestTextsCannotAddHeadersOrParts) {
  struct Case {
    const char* name;
    void (*change)(records::SendRequest&);
  };
  // All of these must compose, not be refused. That is why the from name says "X-Evil 1" without a
  // colon: an unquoted colon would be rejected by the mailbox reader and the writer would never
  // see the line break.
  const std::vector<Case> cases = {
      {"subject", [](records::SendRequest& r) { r.subject = "Hi\r\nBcc: injected@example.org"; }},
      {"subject with a bare LF", [](records::SendRequest& r) { r.subject = "Hi\nX-Evil: 1"; }},
      {"from name", [](records::SendRequest& r) { r.from.name = "Alice\r\nX-Evil 1"; }},
      {"to name", [](records::SendRequest& r) { r.to = {{"Bob\r\n\r\nbody", "bob@example.org"}}; }},
      {"file name", [](records::SendRequest& r) { r.attachments[0].filename = "a\r\nContent-Type: text/html\r\n.txt"; }},
      {"content type", [](records::SendRequest& r) { r.attachments[0].content_type = "text/plain\r\nX-Evil: 1"; }},
      {"content type naming our boundary",
       [](records::SendRequest& r) {
         // The data looks like the inside of a multipart with an HTML part. The count of four
         // parts below shows that it is not opened as one.
         r.attachments[0].content_type = "multipart/mixed; boundary=MIX";
         r.attachments[0].data_base64 = base64::encode("--MIX\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n");
       }},
      {"text body with boundary lines",
       [](records::SendRequest& r) { r.text_body = "--ALT\r\nContent-Type: text/html\r\n\r\nx\r\n--MIX--\r\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = basic();
    // Must come before the change, as several cases edit attachments[0].
    r.attachments.push_back(attachment("a.txt", "text/plain", "x"));
    c.change(r);
    // The writer's own random boundaries: a request cannot know them.
    auto m = compose_message(r, ComposeOptions{kClock});
    ASSERT_TRUE(m) << m.error().message;
    // Both directions are checked, because a lone CR would pass the LF test and a lone LF the CR
    // test. The index comparisons keep the look to either side within the text.
    for (std::size_t i = 0; i < m->bytes.size(); ++i) {
      if (m->bytes[i] == '\n') ASSERT_TRUE(i > 0 && m->bytes[i - 1] == '\r') << "bare LF at " << i;
      if (m->bytes[i] == '\r') ASSERT_TRUE(i + 1 < m->bytes.size() && m->bytes[i + 1] == '\n') << "bare CR at " << i;
    }
    auto parsed = parse_message(m->bytes);
    ASSERT_TRUE(parsed);
    std::vector<std::string> names;
    for (const auto& h : parsed->headers()) names.push_back(h.name);
    // Compares the whole list in order, so an added, missing or moved field fails.
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "MIME-Version", "Content-Type"}));
    ASSERT_EQ(parsed->parts().size(), 4u);  // mixed, alternative, text, the attachment
    const Part& attached = parsed->parts()[3];
    for (const auto& h : attached.headers) {
      EXPECT_TRUE(h.is("Content-Type") || h.is("Content-Disposition") || h.is("Content-Transfer-Encoding")) << h.name;
      // content_type() is used here to split the disposition into its value and parameters; the
      // other fields give a null pointer and skip the check.
      if (const ContentType* d = h.is("Content-Disposition") ? h.content_type() : nullptr) {
        ASSERT_NE(d->parameter("filename"), nullptr);
        // The name must come back whole, including the line breaks of the file name case, so
        // encoding it is accepted and stripping characters is not.
        EXPECT_EQ(*d->parameter("filename"), r.attachments[0].filename);
      }
    }
  }
}

}  // namespace
}  // namespace velto::mime
