// The draft text: whole drafts with a fixed clock, the Message-ID's domain,
// and request texts that try to add header lines or parts.
#include "mail/draft_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "mime/message.hpp"

namespace velto::mail {
namespace {

// 2024-03-05T10:00:00.123456789Z
constexpr std::uint64_t kNow = 1709632800123456789ull;

// A request that builds as it stands: both bodies, one recipient, no attachments. Tests change
// single fields of it, so a failure points to the field that was changed.
records::SendRequest basic() {
  records::SendRequest r;
  r.from = {"Alice", "alice@example.org"};
  r.to = {{"", "bob@example.org"}};
  r.subject = "Hello";
  r.text_body = "Hi Bob";
  r.html_body = "<p>Hi Bob</p>";
  return r;
}

// Compares the whole draft byte for byte. The Bcc line is part of it, and there is no outer
// multipart/mixed as long as nothing is attached.
TEST(DraftWriter, GoldenWithoutAttachments) {
  auto r = basic();
  r.from = {"J\xc3\xbcrgen M\xc3\xbcller", "juergen@example.org"};
  r.to = {{"", "bob@example.org"}, {"Carol", "carol@example.org"}};
  r.cc = {{"Dan Q. Doe", "dan@example.org"}};
  r.bcc = {{"Eve", "eve@example.org"}};
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and \x9fe would be read as one value too large for a char.
  r.subject = "Gr\xc3\xbc\xc3\x9f" "e";
  // An empty HTML body does not drop the part: the draft still has a text/html part, with nothing
  // in it but a blank line.
  r.html_body = "";
  auto d = build_draft(r, kNow);
  ASSERT_TRUE(d) << d.error().message;
  // The Message-ID and the boundary both hold kNow in hex, 17b9d5f943b70d15, while the Date drops
  // the part below a second. Names with letters outside ASCII become encoded words, and so does
  // "Dan Q. Doe" with its dot, but "Carol" stays as it is.
  EXPECT_EQ(*d,
            "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen@example.org>\r\n"
            "To: bob@example.org, Carol <carol@example.org>\r\n"
            "Cc: =?UTF-8?B?RGFuIFEuIERvZQ==?= <dan@example.org>\r\n"
            "Bcc: Eve <eve@example.org>\r\n"
            "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
            "Date: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
            "Message-ID: <17b9d5f943b70d15.example.org@velto-all>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"alt_17b9d5f943b70d15\"\r\n"
            "\r\n"
            "--alt_17b9d5f943b70d15\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "SGkgQm9i\r\n"
            "--alt_17b9d5f943b70d15\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "\r\n"
            "--alt_17b9d5f943b70d15--\r\n");
}

TEST(DraftWriter, GoldenWithAttachments) {
  auto r = basic();
  // An empty subject leaves the Subject line out of the draft altogether.
  r.subject = "";
  r.text_body = std::string(60, 'x');  // 80 base64 characters: two lines
  // The three take different paths. The attached message is decoded and written as 8bit text with
  // its line ends turned into CRLF. The "-_8" data comes out as "+/8=", in the standard alphabet
  // with padding. A content type that is not one is replaced by text/plain, and a file name with
  // quotes is written as an encoded word.
  r.attachments = {
      {"fwd.eml", "message/rfc822", base64::encode("Subject: inner\nX: y\n\nbody\n")},
      {"a \"b\".bin", "application/octet-stream", "-_8"},  // URL-safe, unpadded
      {"notes.txt", "not a type", base64::encode("n")},
  };
  auto d = build_draft(r, kNow);
  ASSERT_TRUE(d) << d.error().message;
  // The alternative part with the two bodies is now nested in a multipart/mixed, which has a
  // boundary of its own. The 60 characters make 60 / 3 * 4 = 80 in base64, split into 76 and 4.
  EXPECT_EQ(*d,
            "From: Alice <alice@example.org>\r\n"
            "To: bob@example.org\r\n"
            "Date: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
            "Message-ID: <17b9d5f943b70d15.example.org@velto-all>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"mix_17b9d5f943b70d15_df80e92f332a958b\"\r\n"
            "\r\n"
            "--mix_17b9d5f943b70d15_df80e92f332a958b\r\n"
            "Content-Type: multipart/alternative; boundary=\"alt_17b9d5f943b70d15\"\r\n"
            "\r\n"
            "--alt_17b9d5f943b70d15\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\n"
            "eHh4\r\n"
            "--alt_17b9d5f943b70d15\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "PHA+SGkgQm9iPC9wPg==\r\n"
            "--alt_17b9d5f943b70d15--\r\n"
            "\r\n"
            "--mix_17b9d5f943b70d15_df80e92f332a958b\r\n"
            "Content-Type: message/rfc822\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "Content-Disposition: attachment; filename=\"fwd.eml\"\r\n"
            "\r\n"
            "Subject: inner\r\n"
            "X: y\r\n"
            "\r\n"
            "body\r\n"
            "\r\n"
            "--mix_17b9d5f943b70d15_df80e92f332a958b\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"=?UTF-8?B?YSAiYiIuYmlu?=\"\r\n"
            "\r\n"
            "+/8=\r\n"
            "--mix_17b9d5f943b70d15_df80e92f332a958b\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
            "\r\n"
            "bg==\r\n"
            "--mix_17b9d5f943b70d15_df80e92f332a958b--\r\n");
}

TEST(DraftWriter, MessageIdDomain) {
  struct Case {
    const char* email;
    const char* id;
  };
  // The domain is what stands between the first "@" and the next, so "a@b@c" gives "b". An address
  // without "@" gives "local", and nothing after the "@" leaves the domain empty.
  for (const Case& c : {Case{"a@b@c", "<17b9d5f943b70d15.b@velto-all>"}, Case{"nobody", "<17b9d5f943b70d15.local@velto-all>"},
                        Case{"a@", "<17b9d5f943b70d15.@velto-all>"}}) {
    auto r = basic();
    r.from = {"", c.email};
    auto d = build_draft(r, kNow);
    ASSERT_TRUE(d) << d.error().message;
    // The line breaks on both sides are part of the search, so the id has to fill a whole header
    // line.
    EXPECT_NE(d->find(std::string("\r\nMessage-ID: ") + c.id + "\r\n"), std::string::npos) << c.email;
  }
  // The lowest clock value gives the start of 1970 and a single "0" as its hex form, without
  // padding.
  auto early = build_draft(basic(), 0);
  ASSERT_TRUE(early);
  EXPECT_NE(early->find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(early->find("boundary=\"alt_0\""), std::string::npos);
}

TEST(DraftWriter, Refusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(records::SendRequest&);
    std::string error;
  };
  // The first four would let one address field end its header line, add a recipient or break the
  // angle brackets around the address. The data cases stop at decoding: a line break is refused
  // even between two pieces that are valid base64 by themselves.
  const std::vector<Case> cases = {
      {"from with a line break", [](records::SendRequest& r) { r.from.email = "a@b\r\nBcc: x@y"; },
       "Invalid from: the address holds a line break"},
      {"to with a comma", [](records::SendRequest& r) { r.to = {{"", "a@b, c@d"}}; },
       "Invalid to: the address holds \",\""},
      {"cc with an angle bracket", [](records::SendRequest& r) { r.cc = {{"x", "a@b>"}}; },
       "Invalid cc: the address holds \">\""},
      {"bcc with an angle bracket", [](records::SendRequest& r) { r.bcc = {{"", "<a@b"}}; },
       "Invalid bcc: the address holds \"<\""},
      {"data with a line break",
       [](records::SendRequest& r) { r.attachments = {{"a", "text/plain", "YWJj\r\nZGVm"}}; },
       "attachment decode: "},
      {"attached message not base64",
       [](records::SendRequest& r) { r.attachments = {{"a.eml", "message/rfc822", "not base64!"}}; },
       "attachment decode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = basic();
    c.change(r);
    auto d = build_draft(r, kNow);
    ASSERT_FALSE(d);
    // rfind with position 0 tests only the start of the text, so the decode cases need not spell
    // out the rest of the message.
    EXPECT_EQ(d.error().message.rfind(c.error, 0), 0u) << d.error().message;
  }
}

// Each draft is read back and must show exactly its expected fields and parts.
TEST(DraftWriter, RequestTextsCannotAddHeadersOrParts) {
  struct Case {
    const char* name;
    void (*change)(records::SendRequest&);
  };
  const std::vector<Case> cases = {
      {"subject", [](records::SendRequest& r) { r.subject = "Hi\r\nX-Evil: 1"; }},
      {"subject with a tab", [](records::SendRequest& r) { r.subject = "a\tb"; }},
      {"from name", [](records::SendRequest& r) { r.from.name = "Alice\r\nX-Evil: 1"; }},
      {"to name with a comma", [](records::SendRequest& r) { r.to = {{"Doe, John", "j@example.org"}}; }},
      {"to name with angle brackets", [](records::SendRequest& r) { r.to = {{"x <evil@example.org>", "j@example.org"}}; }},
      {"file name", [](records::SendRequest& r) { r.attachments[0].filename = "a\"\r\nX-Evil: 1\r\n\r\n\".txt"; }},
      {"file name with a backslash", [](records::SendRequest& r) { r.attachments[0].filename = "a\\\".txt"; }},
      {"content type", [](records::SendRequest& r) { r.attachments[0].content_type = "text/plain\r\nX-Evil: 1"; }},
      {"data naming the boundary",
       [](records::SendRequest& r) {
         // This repeats the mixed boundary of the golden test, which uses the same clock. Base64
         // has no "-" in its alphabet, so the encoded body cannot hold a boundary line; written
         // out decoded, the data would open a further part.
         r.attachments[0].data_base64 = base64::encode("--mix_17b9d5f943b70d15_df80e92f332a958b\r\nX: 1\r\n\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = basic();
    // Several cases change attachments[0], so the attachment has to be there before change() runs.
    r.attachments = {{"a.txt", "text/plain", base64::encode("x")}};
    c.change(r);
    auto d = build_draft(r, kNow);
    ASSERT_TRUE(d) << d.error().message;
    auto parsed = mime::parse_message(*d);
    ASSERT_TRUE(parsed);
    std::vector<std::string> names;
    for (const auto& h : parsed->headers()) names.push_back(h.name);
    // The exact list, in order: an injected X-Evil line would show up as an extra name. There is
    // no Cc or Bcc because basic() sets neither.
    std::vector<std::string> want = {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"};
    EXPECT_EQ(names, want);
    auto to = parsed->address_field("To");
    ASSERT_NE(to, nullptr);
    // A comma or angle brackets in the display name must not be read as a second recipient or as
    // another address.
    EXPECT_EQ(to->mailboxes().size(), 1u);
    ASSERT_EQ(parsed->parts().size(), 5u);  // mixed, alternative, text, html, the attachment
    // The attachment is the last of the five parts; the ASSERT on the size above makes index 4
    // valid.
    const auto& attached = parsed->parts()[4];
    std::vector<std::string> part_names;
    for (const auto& h : attached.headers) part_names.push_back(h.name);
    EXPECT_EQ(part_names,
              (std::vector<std::string>{"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"}));
    // The subject has to come back whole, line break and tab included, so a draft that merely
    // stripped those characters would fail here.
    EXPECT_EQ(parsed->subject().value_or(""), r.subject);
  }
}

}  // namespace
}  // namespace velto::mail
