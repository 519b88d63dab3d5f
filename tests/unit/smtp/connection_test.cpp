// The SMTP session against the scripted fake peer: exact wire text of the
// handshake and a transaction, AUTH LOGIN, and a refusal or a stall at every
// step, each ending in a text that names the step.
#include "smtp/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "support/fake_peer.hpp"
#include "support/run.hpp"

namespace velto::smtp {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::FakePeerOptions;
using test::plain_peer;
using test::PeerScript;

// The step limit of these tests (stalls wait this long). It also bounds each
// working step, the TLS handshake included, which is slow under sanitizers.
constexpr auto kStep = 3s;

// The client connects to "localhost" and also checks the peer's certificate against that name. The
// password is a distinctive text, so a test can search error messages for it.
ServerSettings settings_for(const FakePeer& peer) {
  return ServerSettings{"localhost", peer.port(), "user@example.org", "s3cret"};
}

// The PLAIN token is an empty authorization identity, a NUL, the user, a NUL and the password: 1 +
// 16 + 1 + 6 = 24 bytes. The length is given because the text starts with a NUL.
std::string plain_token() { return base64::encode(std::string("\0user@example.org\0s3cret", 24)); }

// Two recipients give two RCPT steps, and an error must name the address that was refused.
const Envelope kEnvelope{"a@example.org", {"b@example.org", "c@example.org"}};
// The body line that starts with a dot makes the dot encoding visible on the wire.
const std::string kMessage = "Subject: hi\r\n\r\n.dot first\r\nbye\r\n";

// One exchange of a session: what the client says (nothing for the greeting
// and the handshake) and what the peer answers.
struct Exchange {
  std::string expect;  // empty: nothing to read first
  std::string reply;
  std::string step;    // how the client names the step in an error
};

// The whole successful conversation, in order. Index 3 is the TLS handshake.
std::vector<Exchange> full_conversation() {
  // STARTTLS is offered only before the handshake and AUTH only after it, so a client that kept
  // using the first EHLO reply would find no way to log in. Indexes 2 and 3 share a step name: an
  // error in the handshake is reported as STARTTLS too.
  return {
      {"", "220 fake ESMTP\r\n", "greeting"},
      {"EHLO {tag}", "250-fake\r\n250-STARTTLS\r\n250 8BITMIME\r\n", "EHLO"},
      {"STARTTLS", "220 go ahead\r\n", "STARTTLS"},
      {"", "", "STARTTLS"},  // the handshake itself
      {"EHLO {tag}", "250-fake\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n", "EHLO"},
      {"AUTH PLAIN " + plain_token(), "235 2.7.0 ok\r\n", "AUTH PLAIN"},
      {"MAIL FROM:<a@example.org>", "250 ok\r\n", "MAIL FROM"},
      {"RCPT TO:<b@example.org>", "250 ok\r\n", "RCPT TO <b@example.org>"},
      {"RCPT TO:<c@example.org>", "250 ok\r\n", "RCPT TO <c@example.org>"},
      {"DATA", "354 go on\r\n", "DATA"},
      {"", "250 queued\r\n", "end of data"},  // after the message lines below
  };
}

// The lines of kMessage as the peer reads them: the leading dot is doubled, and the lone dot ends
// the data. A change to kMessage needs the same change here.
void add_message_lines(PeerScript& s) {
  s.expect("Subject: hi").expect("").expect("..dot first").expect("bye").expect(".");
}

// The conversation up to exchange `last`, where `tail` happens instead of the
// reply; `last` past the end gives the whole conversation.
enum class Tail { refuse, stall };
// Exchanges before `last` run normally. At `last` the client's line is still read, and then the
// peer refuses or falls silent. For example, 6 with refuse reads MAIL FROM and answers 554.
PeerScript script_failing_at(std::size_t last, Tail tail) {
  auto conv = full_conversation();
  PeerScript s;
  for (std::size_t i = 0; i < conv.size() && i <= last; ++i) {
    const Exchange& e = conv[i];
    // The handshake has neither a line to read nor a reply to send. When it is the last exchange
    // the peer stalls, whatever `tail` says.
    if (i == 3) {
      if (i == last) return s.stall();
      s.start_tls();
      continue;
    }
    // The final exchange has an empty `expect`, so the message lines are added here. They come
    // before the failing reply as well, because the server answers only after the lone dot.
    if (i == conv.size() - 1) add_message_lines(s);
    if (!e.expect.empty()) s.expect(e.expect);
    if (i == last) {
      if (tail == Tail::stall) return s.stall();
      // After a refusal the client must hang up without another command.
      return s.send("554 5.7.1 refused here\r\n").expect_close();
    }
    s.send(e.reply);
  }
  return s;
}

// An error from opening and one from sending come back the same way, so callers need not know
// which phase failed. The connection is released when the coroutine ends, without a QUIT.
Result<void> open_and_send(const FakePeer& peer) {
  return test::run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<void>> {
    auto opening = Connection::open(ex, settings_for(peer), kStep);
    auto conn = co_await std::move(opening);
    if (!conn) co_return std::unexpected(conn.error());
    auto sending = (*conn)->send(kEnvelope, kMessage);
    co_return co_await std::move(sending);
  });
}

TEST(SmtpConnection, FullConversationWireText) {
  // An index past the end is never reached in the loop, so no failure is put in and the tail has
  // no effect.
  PeerScript s = script_failing_at(full_conversation().size(), Tail::refuse);
  s.expect("QUIT").send("221 bye\r\n").expect_close();
  FakePeer peer(s, plain_peer());
  auto r = test::run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<void>> {
    auto opening = Connection::open(ex, settings_for(peer), kStep);
    auto conn = co_await std::move(opening);
    if (!conn) co_return std::unexpected(conn.error());
    // The extensions now come from the second EHLO, sent after the handshake.
    EXPECT_TRUE((*conn)->extensions().has("8BITMIME"));
    EXPECT_FALSE((*conn)->extensions().has("STARTTLS"));  // forgotten after the upgrade
    auto sending = (*conn)->send(kEnvelope, kMessage);
    auto sent = co_await std::move(sending);
    auto bye = (*conn)->quit();
    // The outcome of QUIT is not looked at here; the result returned is that of the send. A
    // missing QUIT still shows up as a mismatch in the peer's script.
    co_await std::move(bye);
    co_return sent;
  });
  EXPECT_TRUE(r) << r.error().message;
  // The client's success alone does not prove the wire text: finish() reports whether the peer's
  // script ran as written.
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// Eleven exchanges with two tails, less the one skipped, make 21 sessions. Each of the 11 stalls
// waits out the full step limit of 3 seconds, so this test takes over half a minute.
TEST(SmtpConnection, RefusalOrStallAtEveryStepNamesTheStep) {
  const auto conv = full_conversation();
  for (std::size_t at = 0; at < conv.size(); ++at) {
    for (Tail tail : {Tail::refuse, Tail::stall}) {
      if (at == 3 && tail == Tail::refuse) continue;  // the handshake has no reply to refuse
      SCOPED_TRACE("exchange " + std::to_string(at) + (tail == Tail::stall ? " stall" : " refuse"));
      FakePeer peer(script_failing_at(at, tail), plain_peer());
      auto r = open_and_send(peer);
      ASSERT_FALSE(r);
      const std::string want = conv[at].step + (tail == Tail::stall ? ": timed out" : ": 554 5.7.1 refused here");
      EXPECT_EQ(r.error().message, want);
      auto done = peer.finish();
      EXPECT_TRUE(done) << done.error().message;
    }
  }
}

// LOGIN is chosen from the second EHLO reply, where PLAIN is missing. The user name answers the
// first 334 and the password the second, each in base64 on a line of its own.
TEST(SmtpConnection, AuthLoginWhenPlainIsNotOffered) {
  PeerScript s;
  s.send("220 fake\r\n")
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 STARTTLS\r\n")
      .expect("STARTTLS")
      .send("220 go\r\n")
      .start_tls()
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 AUTH LOGIN CRAM-MD5\r\n")
      .expect("AUTH LOGIN")
      .send("334 VXNlcm5hbWU6\r\n")
      .expect(base64::encode("user@example.org"))
      .send("334 UGFzc3dvcmQ6\r\n")
      .expect(base64::encode("s3cret"))
      .send("235 ok\r\n")
      .expect("NOOP")
      .send("250 ok\r\n");
  FakePeer peer(s, plain_peer());
  auto r = test::run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<void>> {
    auto opening = Connection::open(ex, settings_for(peer), kStep);
    auto conn = co_await std::move(opening);
    if (!conn) co_return std::unexpected(conn.error());
    // No mail is sent: the answered NOOP shows that the login left the session in step with the
    // server.
    auto noop = (*conn)->noop();
    co_return co_await std::move(noop);
  });
  EXPECT_TRUE(r) << r.error().message;
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// Each case breaks the opening at another point, and the error must begin with the text given.
// Where a step was under way its name leads the text; a missing offer is reported without one.
TEST(SmtpConnection, HandshakeRefusals) {
  struct Case {
    const char* name;
    PeerScript script;
    FakePeerOptions options;
    const char* error;  // prefix
  };
  auto other_host = plain_peer();
  // The certificate names another host than the "localhost" the client asked for, so verification
  // has to fail.
  other_host.cert_names = {"otherhost"};
  std::vector<Case> cases;
  // AUTH PLAIN is on offer here, but without TLS the password would travel in clear text. The
  // client gives up instead of logging in.
  cases.push_back({"no_starttls",
                   PeerScript().send("220 fake\r\n").expect("EHLO {tag}").send("250-fake\r\n250 AUTH PLAIN\r\n").expect_close(),
                   plain_peer(), "the server does not offer STARTTLS"});
  cases.push_back({"no_usable_auth",
                   PeerScript()
                       .send("220 fake\r\n")
                       .expect("EHLO {tag}")
                       .send("250-fake\r\n250 STARTTLS\r\n")
                       .expect("STARTTLS")
                       .send("220 go\r\n")
                       .start_tls()
                       .expect("EHLO {tag}")
                       .send("250-fake\r\n250 AUTH CRAM-MD5\r\n")
                       .expect_close(),
                   plain_peer(), "the server offers neither AUTH PLAIN nor AUTH LOGIN"});
  // Plain text smuggled in behind the 220 would be read as if it came after
  // the handshake (RFC 3207 section 4.2).
  cases.push_back({"bytes_before_handshake",
                   PeerScript()
                       .send("220 fake\r\n")
                       .expect("EHLO {tag}")
                       .send("250-fake\r\n250 STARTTLS\r\n")
                       .expect("STARTTLS")
                       .send("220 go\r\n250-injected\r\n")
                       .expect_close(),
                   plain_peer(), "STARTTLS: the server sent data before the TLS handshake"});
  cases.push_back({"other_hosts_certificate",
                   PeerScript()
                       .send("220 fake\r\n")
                       .expect("EHLO {tag}")
                       .send("250-fake\r\n250 STARTTLS\r\n")
                       .expect("STARTTLS")
                       .send("220 go\r\n")
                       .start_tls(),  // fails on this side as the client refuses
                   other_host, "STARTTLS: certificate verify failed"});
  // The client waits for the server to speak first, so a silent port ends in a time-out after
  // kStep and not in a hang.
  cases.push_back({"implicit_tls_port", PeerScript().stall(), FakePeerOptions{}, "greeting: timed out"});
  cases.push_back({"garbled_greeting", PeerScript().send("hello there\r\n").expect_close(), plain_peer(),
                   "greeting: malformed reply line: hello there"});
  // The verdict rests on the client's error alone. The peer's own result is not asked for, as its
  // handshake step fails too when the client rejects the certificate.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.script, c.options);
    auto r = open_and_send(peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    // The password must not leak into an error text, which may end up in a log or on screen.
    EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos);
  }
}

// No peer is started: the empty name is refused before any lookup or connection, so the port does
// not matter.
TEST(SmtpConnection, EmptyHostFailsWithoutConnecting) {
  auto r = test::run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<void>> {
    auto opening = Connection::open(ex, ServerSettings{"", 587, "u", "p"}, kStep);
    auto conn = co_await std::move(opening);
    if (!conn) co_return std::unexpected(conn.error());
    co_return Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect: no host name");
}

// The gates refuse before MAIL FROM, and the session stays usable.
TEST(SmtpConnection, EightBitAndUtf8GatesRefuseBeforeMailFrom) {
  // The second EHLO reply announces neither 8BITMIME nor SMTPUTF8. The script goes from the login
  // straight to NOOP, so a MAIL FROM sent by mistake would not match it.
  PeerScript s;
  s.send("220 fake\r\n")
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 STARTTLS\r\n")
      .expect("STARTTLS")
      .send("220 go\r\n")
      .start_tls()
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 AUTH PLAIN\r\n")
      .expect("AUTH PLAIN " + plain_token())
      .send("235 ok\r\n")
      .expect("NOOP")
      .send("250 ok\r\n");
  FakePeer peer(s, plain_peer());
  // The coroutine returns a single result, that of the NOOP, so the texts of both refusals are
  // collected here.
  std::vector<std::string> errors;
  auto r = test::run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<void>> {
    auto opening = Connection::open(ex, settings_for(peer), kStep);
    auto conn = co_await std::move(opening);
    if (!conn) co_return std::unexpected(conn.error());
    auto eight_bit = (*conn)->send(kEnvelope, "Subject: x\r\n\r\ngr\xc3\xbc\xc3\x9f\r\n");
    auto r1 = co_await std::move(eight_bit);
    // "sent" stands for a message that went through, which makes the comparison below fail with a
    // readable value.
    errors.push_back(r1 ? "sent" : r1.error().message);
    // Here the message is plain ASCII and only the recipient is not, so the address check alone
    // can refuse. The first send was the reverse: ASCII addresses with an 8-bit body.
    Envelope non_ascii{"a@example.org", {"j\xc3\xb6rg@example.org"}};
    auto utf8 = (*conn)->send(non_ascii, "Subject: x\r\n\r\nhi\r\n");
    auto r2 = co_await std::move(utf8);
    errors.push_back(r2 ? "sent" : r2.error().message);
    auto noop = (*conn)->noop();
    co_return co_await std::move(noop);
  });
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "the message is not 7-bit and the server does not announce 8BITMIME",
                        "an envelope address is not ASCII and the server does not announce SMTPUTF8"}));
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// With the extensions announced, MAIL FROM says what the message needs.
TEST(SmtpConnection, MailFromParametersFollowTheContent) {
  // The two parameters have separate causes: the 8-bit body asks for BODY=8BITMIME, the non-ASCII
  // sender for SMTPUTF8. In the full conversation 8BITMIME is announced too, but the ASCII message
  // there leaves MAIL FROM without parameters.
  PeerScript s;
  s.send("220 fake\r\n")
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 STARTTLS\r\n")
      .expect("STARTTLS")
      .send("220 go\r\n")
      .start_tls()
      .expect("EHLO {tag}")
      .send("250-fake\r\n250-AUTH PLAIN\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n")
      .expect("AUTH PLAIN " + plain_token())
      .send("235 ok\r\n")
      .expect("MAIL FROM:<j\xc3\xb6rg@example.org> BODY=8BITMIME SMTPUTF8")
      .send("250 ok\r\n")
      .expect("RCPT TO:<b@example.org>")
      .send("250 ok\r\n")
      .expect("DATA")
      .send("354 go\r\n")
      .expect("gr\xc3\xbc\xc3\x9f")
      .expect(".")
      .send("250 ok\r\n");
  FakePeer peer(s, plain_peer());
  auto r = test::run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<void>> {
    auto opening = Connection::open(ex, settings_for(peer), kStep);
    auto conn = co_await std::move(opening);
    if (!conn) co_return std::unexpected(conn.error());
    // The message has no final line end. One is added in sending, so the peer still reads the text
    // and the closing dot as two lines.
    auto sending = (*conn)->send(Envelope{"j\xc3\xb6rg@example.org", {"b@example.org"}}, "gr\xc3\xbc\xc3\x9f");
    co_return co_await std::move(sending);
  });
  EXPECT_TRUE(r) << r.error().message;
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

}  // namespace
}  // namespace velto::smtp
