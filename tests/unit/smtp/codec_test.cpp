// The pure SMTP codec: replies as the server sends them, EHLO extensions, the
// DATA encoding, the EHLO argument and envelope paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "smtp/reply.hpp"
#include "smtp/wire.hpp"

namespace velto::smtp {
namespace {

// Feeds `wire` in pieces of `step` bytes and collects every reply, or the first error.
struct Parsed {
  std::vector<Reply> replies;
  std::optional<std::string> error;
  // Filled in only when the whole input went through without an error; the early return on an
  // error leaves it at 0.
  std::size_t left = 0;
};

// After each piece the parser is drained before the next is fed, so a reply split over pieces
// comes out once its last byte is in. The first error ends the run, but replies collected before
// it are kept.
Parsed parse_all(std::string_view wire, std::size_t step, ReplyLimits limits = {}) {
  ReplyParser parser(limits);
  Parsed out;
  // The bound includes wire.size(), where substr is still valid and gives an empty piece. A step
  // of size + 1 thus makes one pass with the whole text, and an empty wire still gets one pass.
  for (std::size_t at = 0; at <= wire.size(); at += step) {
    parser.feed(wire.substr(at, step));
    // One piece can complete several replies: "220 ready\r\n221 bye\r\n" fed whole yields two
    // before the parser asks for more.
    for (;;) {
      auto next = parser.next();
      // The result has three states: an error, an empty optional when more bytes are needed, or a
      // finished reply.
      if (!next) {
        out.error = next.error().message;
        return out;
      }
      if (!*next) break;
      out.replies.push_back(std::move(**next));
    }
  }
  out.left = parser.buffered();
  return out;
}

// With a null error the parse must succeed and give exactly the listed replies; an empty list then
// means that the parser is still waiting.
struct ReplyCase {
  const char* name;
  std::string wire;
  std::vector<Reply> replies;
  const char* error = nullptr;  // a prefix of the error text
};

// Only the one character after the code is a separator, so "550  5.1.1  no" keeps its second space
// in the text. A first digit of 1 or 6 and a second digit of 6 are refused. An overlong line fails
// even before its line end arrives, which keeps an endless line from filling the buffer.
TEST(SmtpReplyParser, Table) {
  const std::vector<ReplyCase> cases = {
      {"single", "250 OK\r\n", {{250, {"OK"}}}},
      {"code_only", "250\r\n", {{250, {""}}}},
      {"multi_line", "250-mx.example Hello\r\n250-PIPELINING\r\n250 8BITMIME\r\n",
       {{250, {"mx.example Hello", "PIPELINING", "8BITMIME"}}}},
      {"empty_continuation_text", "250-\r\n250 done\r\n", {{250, {"", "done"}}}},
      {"two_replies", "220 ready\r\n221 bye\r\n", {{220, {"ready"}}, {221, {"bye"}}}},
      {"bare_lf", "354 go ahead\n", {{354, {"go ahead"}}}},
      {"text_keeps_inner_spaces", "550  5.1.1  no\r\n", {{550, {" 5.1.1  no"}}}},
      {"incomplete_waits", "250-first\r\n250 sec", {}},
      {"code_changes", "250-a\r\n251 b\r\n", {}, "reply code changed within a reply"},
      {"letters", "OK\r\n", {}, "malformed reply line: OK"},
      {"short", "25\r\n", {}, "malformed reply line: 25"},
      {"first_digit_one", "150 x\r\n", {}, "malformed reply line"},
      {"first_digit_six", "650 x\r\n", {}, "malformed reply line"},
      {"second_digit_six", "260 x\r\n", {}, "malformed reply line"},
      {"bad_separator", "250_x\r\n", {}, "malformed reply line"},
      {"empty_line", "\r\n", {}, "malformed reply line"},
      {"too_long", "250 " + std::string(5000, 'x') + "\r\n", {}, "reply line too long"},
      {"too_long_unterminated", "250 " + std::string(5000, 'x'), {}, "reply line too long"},
  };
  for (const auto& c : cases) {
    // Every case must give the same result however the bytes arrive. A step of 1 parts CR from LF,
    // 3 cuts at changing places, and size + 1 delivers everything at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.wire.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Parsed got = parse_all(c.wire, step);
      if (c.error) {
        ASSERT_TRUE(got.error.has_value());
        // Finding the text at position 0 means "starts with". Some cases name only the fixed part
        // of the message, without the offending line that may follow it.
        EXPECT_EQ(got.error->rfind(c.error, 0), 0u) << *got.error;
      } else {
        ASSERT_FALSE(got.error.has_value()) << *got.error;
        EXPECT_EQ(got.replies, c.replies);
      }
    }
  }
}

// Five continuation lines exceed the limit of four, although no final line ever ends the reply.
// The count is therefore checked while the reply is still open.
TEST(SmtpReplyParser, TooManyLinesAndStaysFailed) {
  std::string wire;
  for (int i = 0; i < 5; ++i) wire += "250-x\r\n";
  ReplyParser parser(ReplyLimits{.max_line = 4096, .max_lines = 4});
  parser.feed(wire);
  auto first = parser.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "too many reply lines");
  // A well-formed reply does not revive a failed parser: after an error the position in the stream
  // can no longer be relied on.
  parser.feed("250 fine\r\n");
  EXPECT_FALSE(parser.next());
}

// "injected" has no line end and is no reply, so its 8 bytes stay in the buffer. The count lets a
// caller notice data that came in behind a reply.
TEST(SmtpReplyParser, KeepsBytesAfterAReply) {
  ReplyParser parser;
  parser.feed("220 go ahead\r\ninjected");
  auto r = parser.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(parser.buffered(), 8u);
}

// Lines are joined with one space and empty ones are left out, so a reply without text shows as
// the bare code with no trailing space. Control characters become spaces, and an invalid byte
// becomes U+FFFD.
TEST(SmtpReply, DisplayIsOneSafeLine) {
  EXPECT_EQ((Reply{550, {"5.1.1 <a@b>: no such user"}}.display()), "550 5.1.1 <a@b>: no such user");
  EXPECT_EQ((Reply{554, {"first", "", "second"}}.display()), "554 first second");
  EXPECT_EQ((Reply{250, {""}}.display()), "250");
  // A server cannot put a line break or invalid UTF-8 into our error texts.
  EXPECT_EQ((Reply{550, {std::string("a\rb\x01\xff")}}.display()), "550 a b \xEF\xBF\xBD");
}

struct EhloCase {
  const char* name;
  std::vector<std::string> lines;  // the reply's lines; the first is the greeting
  std::vector<std::string> present;
  std::vector<std::string> absent;
  std::vector<std::string> auth;     // mechanisms has_auth accepts
  std::vector<std::string> no_auth;  // and refuses
};

// Keywords and mechanisms compare without case. The old "AUTH=" form adds its mechanisms, yet
// has("AUTH") stays false for it, so mechanism support must be asked through has_auth.
TEST(SmtpExtensions, EhloTable) {
  const std::vector<EhloCase> cases = {
      {"common", {"mx.example greets you", "PIPELINING", "SIZE 35882577", "STARTTLS", "8BITMIME", "SMTPUTF8",
                  "AUTH PLAIN LOGIN"},
       {"pipelining", "SIZE", "starttls", "8BITMIME", "SMTPUTF8", "AUTH"}, {"CHUNKING", "mx.example"},
       {"PLAIN", "login"}, {"CRAM-MD5"}},
      {"greeting_line_is_no_keyword", {"STARTTLS"}, {}, {"STARTTLS"}, {}, {"PLAIN"}},
      {"lower_case_keywords", {"host", "starttls", "auth login"}, {"STARTTLS"}, {}, {"LOGIN"}, {"PLAIN"}},
      {"old_auth_form", {"host", "AUTH=LOGIN PLAIN"}, {}, {"AUTH"}, {"LOGIN", "PLAIN"}, {"XOAUTH2"}},
      {"auth_without_mechanisms", {"host", "AUTH"}, {"AUTH"}, {}, {}, {"PLAIN", "LOGIN"}},
      {"junk_lines_skipped", {"host", "", "-BAD", "8BITMIME"}, {"8BITMIME"}, {"-BAD"}, {}, {}},
      {"mechanisms_compare_without_case", {"host", "AUTH CRAM-MD5"}, {}, {"PLAIN"}, {"cram-md5"}, {"PLAIN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extensions ext = Extensions::from_ehlo(Reply{250, c.lines});
    for (const auto& k : c.present) EXPECT_TRUE(ext.has(k)) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(ext.has(k)) << k;
    for (const auto& m : c.auth) EXPECT_TRUE(ext.has_auth(m)) << m;
    for (const auto& m : c.no_auth) EXPECT_FALSE(ext.has_auth(m)) << m;
  }
  const Extensions sized = Extensions::from_ehlo(Reply{250, {"h", "SIZE 1000"}});
  auto size = sized.params("size");
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(*size, std::vector<std::string>{"1000"});
}

// Each line that starts with a dot gets one more, and the result ends with a lone dot line. A
// missing final line end is added first, but empty input gives just ".\r\n". In "a\r\r\n" the
// first CR ends a line by itself and the CRLF then ends an empty one.
TEST(SmtpDotStuff, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"no_final_line_end", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"empty", "", ".\r\n"},
      {"leading_dot", ".hidden\r\n", "..hidden\r\n.\r\n"},
      {"lone_dot_line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"dot_not_at_line_start", "a.b\r\n", "a.b\r\n.\r\n"},
      {"double_dot", "..\r\n", "...\r\n.\r\n"},
      // A bare LF or CR never reaches the server: a server that reads one as a
      // line end would otherwise see "\n.\n" as the end of the data.
      {"bare_lf", "a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"bare_cr", "a\r.\rb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"cr_cr_lf", "a\r\r\n", "a\r\n\r\n.\r\n"},
      {"dot_after_empty_line", "\r\n.", "\r\n..\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dot_stuff(c.in), c.out);
  }
}

TEST(SmtpWire, SevenBit) {
  EXPECT_TRUE(is_seven_bit("plain text\r\n"));
  EXPECT_FALSE(is_seven_bit("gr\xc3\xbc\xc3\x9f"));
  // 0x80 is the lowest byte value with the high bit set, the first one that must be refused.
  EXPECT_FALSE(is_seven_bit(std::string("\x80", 1)));
}

// A valid host name wins, then the local address as a literal in brackets, then "localhost". An
// IPv6 literal loses its zone, as "fe80::1%eth0" shows, and an IPv4-mapped address is written as
// plain IPv4.
TEST(SmtpWire, EhloArgument) {
  struct Case {
    const char* host;
    const char* local;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"mail.example.org", "192.0.2.1", "mail.example.org"},
      {"desktop", "192.0.2.1", "desktop"},
      {"a1b2c3", "", "a1b2c3"},
      {"under_score", "192.0.2.1", "[192.0.2.1]"},
      {"-leading", "192.0.2.1", "[192.0.2.1]"},
      {"trailing-", "192.0.2.1", "[192.0.2.1]"},
      {"dot..dot", "192.0.2.1", "[192.0.2.1]"},
      {"trailing.", "192.0.2.1", "[192.0.2.1]"},
      {"", "2001:db8::1", "[IPv6:2001:db8::1]"},
      {"", "fe80::1%eth0", "[IPv6:fe80::1]"},
      {"", "::ffff:192.0.2.7", "[192.0.2.7]"},
      {"bad name", "", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ehlo_argument(c.host, c.local), c.want);
  }
  // One label may have 63 characters; the 64th makes the name invalid.
  EXPECT_TRUE(is_valid_domain(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(is_valid_domain(std::string(64, 'a') + ".example"));
  EXPECT_FALSE(is_valid_domain(std::string(254, 'a')));
}

TEST(SmtpWire, EnvelopePath) {
  EXPECT_EQ(envelope_path("a@example.org").value(), "<a@example.org>");
  // The empty address is valid: it is the null sender that bounce messages use.
  EXPECT_EQ(envelope_path("").value(), "<>");
  EXPECT_EQ(envelope_path("j\xc3\xb6rg@example.org").value(), "<j\xc3\xb6rg@example.org>");
  // A line break inside an address would end the command and start another, and an angle bracket
  // would end the path early. The NUL case passes its length of 5, since the string would
  // otherwise stop at the NUL.
  for (const std::string& bad : std::vector<std::string>{"a@b>\r\nRCPT TO:<c@d", "a@b\n", std::string("a\0b@c", 5),
                                                       "a>b@c", "<a@b", "a@b\x7f"}) {
    EXPECT_FALSE(envelope_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace velto::smtp
