// Sending and drafts through the IMAP adapter against the real peers: the SMTP
// sink (which hands mail for the Dovecot users to Dovecot's local delivery)
// and Dovecot, read back by a session of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "integration/mail_send/live_mail.hpp"
#include "mail/cache_debug_log.hpp"
#include "mail/imap_adapter.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

// Sends mail and saves drafts through the IMAP adapter, then checks the outcome from the servers'
// side: the sink's spooled files with their metadata, and the mailboxes as Dovecot shows them.
// SetUp copies both servers' facts first, because adapter(), local() and message() build on them.
// A marker used as the subject ties a request to the messages found later. send() and save() turn
// each outcome into one string, so a test compares text instead of unpacking results.
class SendDovecot : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can rely on both sets of
  // facts. The directory is made up front because the first test reads the adapter's log from that
  // path.
  void SetUp() override {
    auto d = dovecot_facts();
    ASSERT_TRUE(d) << d.error().message;
    dovecot_ = *d;
    auto s = smtp_sink_facts();
    ASSERT_TRUE(s) << s.error().message;
    sink_ = *s;
    home_.apply();
    std::filesystem::create_directories(mail::cache_debug_log_path().parent_path());
  }

  // An adapter of the first Dovecot user; SMTP logs in with the same login.
  mail::ImapAdapter adapter() const {
    // Each call builds an account under a new id, so two adapters made here don't share one. The
    // login is the bare user name; only addresses carry the domain.
    records::AccountConfig c;
    c.id = unique_marker("send");
    c.username = dovecot_.user;
    c.password = dovecot_.password;
    c.imap_host = dovecot_.host;
    c.imap_port = dovecot_.port;
    c.smtp_host = sink_.host;
    c.smtp_port = sink_.port;
    return mail::new_imap_adapter(c);
  }

  // An address in the sink's local domain reaches a Dovecot mailbox. One outside it, such as those
  // at spool.invalid, is only spooled.
  std::string local(const std::string& user) const { return user + "@" + sink_.local_domain; }

  // Folds value and error into one string: "sent" on success, or "error: " and the message on
  // failure. A failed comparison then prints the reason by itself.
  static std::string run(std::function<asio::awaitable<Result<std::string>>()> op) {
    auto r = mail::testing::run_on_runtime(std::move(op));
    return r ? *r : "error: " + r.error().message;
  }

  // The lambda captures the adapter and the request by reference. That holds because run() comes
  // back only with the finished result, while both are still in scope.
  std::string send(const mail::ImapAdapter& a, records::SendRequest r) const {
    return run([&]() -> asio::awaitable<Result<std::string>> {
      auto op = a.send_message(std::move(r));
      auto sent = co_await std::move(op);
      if (!sent) co_return std::unexpected(sent.error());
      co_return std::string("sent");
    });
  }

  // The result reads as folder, space, uid, for example "Drafts 12". Tests depend on this form
  // when they cut the uid out of it. With replace empty, a new draft is stored and none is
  // removed.
  std::string save(const mail::ImapAdapter& a, records::SendRequest r, std::optional<std::string> replace) const {
    return run([&]() -> asio::awaitable<Result<std::string>> {
      auto op = a.save_draft(std::move(r), std::move(replace));
      auto saved = co_await std::move(op);
      if (!saved) co_return std::unexpected(saved.error());
      co_return fmt::format("{} {}", saved->folder, saved->uid);
    });
  }

  records::SendRequest message(const std::string& marker) const {
    records::SendRequest r;
    r.from = {"Velto Tester", local(dovecot_.user)};
    r.to = {{"", local(dovecot_.user2)}};
    r.subject = marker;
    // A body with awkward parts: bare line feeds, a two-byte UTF-8 letter, and a dot alone on its
    // line, which SMTP would take as the end of the message if it went out unescaped.
    r.text_body = "Hello\nsecond line \xc3\xa4\n.\n";
    r.html_body = "<p>Hello</p>";
    return r;
  }

  DovecotFacts dovecot_;
  SmtpSinkFacts sink_;
  TempHome home_;
};

// Delivered to the recipient's INBOX and copied to the sender's Sent folder,
// the same bytes in both, Bcc only in the envelope, no Message-ID.
TEST_F(SendDovecot, SentMessageReadBackFromInboxAndSent) {
  const std::string marker = unique_marker("delivered");
  auto r = message(marker);
  // This recipient is outside the local domain, so the address can be looked for in the spool's
  // envelope data without any delivery to a mailbox.
  r.bcc = {{"Hidden", "hidden@spool.invalid"}};
  // The file name is not ASCII, and the content is handed over already in Base64.
  r.attachments = {{"r\xc3\xa9sum\xc3\xa9.pdf", "application/pdf", base64::encode("%PDF-1.4 small")}};
  r.save_to_sent = true;
  ASSERT_EQ(send(adapter(), r), "sent");

  auto spooled = spooled_with(sink_, marker);
  // Two recipients still make one spooled message: both belong to the same envelope.
  ASSERT_EQ(spooled.size(), 1u);
  const auto& meta = spooled[0].meta;
  // The envelope lists the To recipient first and then the Bcc one; the comparison depends on that
  // order.
  EXPECT_EQ(meta["rcpt_tos"], (nlohmann::json{local(dovecot_.user2), "hidden@spool.invalid"}));
  EXPECT_EQ(meta["mail_from"], local(dovecot_.user));
  EXPECT_EQ(meta["auth_user"], dovecot_.user);
  EXPECT_EQ(meta["tls"], true);
  EXPECT_EQ(meta["delivered"], (nlohmann::json{dovecot_.user2}));

  auto inbox = messages_with(dovecot_, dovecot_.user2, dovecot_.password2, "INBOX", marker);
  ASSERT_TRUE(inbox) << inbox.error().message;
  ASSERT_EQ(inbox->size(), 1u);
  auto sent = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Sent", marker);
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(sent->size(), 1u);
  // The copy holds the very bytes that were sent.
  EXPECT_EQ(sent->front().bytes, spooled[0].eml);
  // The hidden address is searched for in the whole text, the field names only in the header. Both
  // spellings of Message-ID are tried because find() is case-sensitive.
  for (const std::string* text : {&inbox->front().bytes, &sent->front().bytes}) {
    const std::string header = header_block(*text);
    EXPECT_EQ(header.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(text->find("hidden@spool.invalid"), std::string::npos);
    EXPECT_EQ(header.find("Message-ID:"), std::string::npos);
    EXPECT_EQ(header.find("Message-Id:"), std::string::npos);
    EXPECT_NE(header.find("\r\nSubject: " + marker + "\r\n"), std::string::npos);
  }

  // Dovecot has no "Gesendet" (it refuses before asking for the message):
  // the first candidate fails, "Sent" takes it.
  std::vector<std::string> lines;
  std::istringstream log(read_text_file(mail::cache_debug_log_path()));
  // The whole log is collected, so one more attempt at saving, or one in another order, fails the
  // comparison.
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[save-to-sent] FAIL Gesendet: could not append mail to mailbox",
                                             "[save-to-sent] OK: Sent"}));
}

// One adapter sends one message after another on one SMTP connection.
TEST_F(SendDovecot, SequentialSendsShareOneConnection) {
  // The adapter is kept across all three sends, since the connection to be reused can only belong
  // to it.
  auto a = adapter();
  std::vector<std::string> markers = {unique_marker("first"), unique_marker("second"), unique_marker("third")};
  for (const std::string& marker : markers) {
    auto r = message(marker);
    // An address outside the local domain keeps these messages out of the mailboxes, hence the
    // empty "delivered" list below.
    r.to = {{"", "only-stored@spool.invalid"}};
    ASSERT_EQ(send(a, r), "sent") << marker;
  }
  std::vector<int> ports;
  for (const std::string& marker : markers) {
    auto spooled = spooled_with(sink_, marker);
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].meta["delivered"], nlohmann::json::array());
    ports.push_back(spooled[0].meta["client_port"].get<int>());
  }
  // A client port stays the same for the life of a TCP connection, so three messages from one port
  // came over one connection. Had the second send reconnected, the ports might read 40001, 40002,
  // 40002 and the count would be 1.
  EXPECT_EQ(std::count(ports.begin(), ports.end(), ports.front()), 3);
}

// No IMAP server is configured here, as the send has to end at the SMTP login.
TEST_F(SendDovecot, WrongPasswordIsRefusedBySmtp) {
  records::AccountConfig c;
  c.id = unique_marker("wrong");
  c.username = dovecot_.user;
  c.password = "not-the-password";
  c.smtp_host = sink_.host;
  c.smtp_port = sink_.port;
  auto a = mail::new_imap_adapter(c);
  const std::string result = send(a, message(unique_marker("refused")));
  // rfind with position 0 is a prefix test: the step and the reply code are fixed, while the
  // server's wording after 535 is left open.
  EXPECT_EQ(result.rfind("error: SMTP send: AUTH PLAIN: 535", 0), 0u) << result;
  // The error text can reach a user or a log, so it must not repeat the password.
  EXPECT_EQ(result.find("not-the-password"), std::string::npos);
}

// A new draft lands in Drafts with \Draft under the uid reported; replacing it
// removes that draft alone, not another message already marked \Deleted.
TEST_F(SendDovecot, DraftSavedThenReplaced) {
  auto a = adapter();
  const std::string first_marker = unique_marker("draft-one");
  const std::string first = save(a, message(first_marker), std::nullopt);
  ASSERT_EQ(first.rfind("Drafts ", 0), 0u) << first;
  // "Drafts " is seven characters long, so "Drafts 12" leaves "12", the form in which the uid is
  // passed back as the draft to replace.
  const std::string first_uid = first.substr(7);
  auto stored = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Drafts", first_marker);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(std::to_string(stored->front().uid), first_uid);
  EXPECT_NE(std::find(stored->front().flags.begin(), stored->front().flags.end(), "\\Draft"),
            stored->front().flags.end());

  // Another message in Drafts, already marked \Deleted by someone else.
  const std::string other_marker = unique_marker("other");
  // This message goes in through a separate IMAP session, so the adapter has no part in creating
  // it.
  auto other = mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    mail::ImapServerParams params{std::nullopt, dovecot_.host, dovecot_.user, dovecot_.password, dovecot_.port};
    auto connecting = mail::connect_session(params);
    auto session = co_await std::move(connecting);
    if (!session) co_return std::unexpected(session.error());
    // A plain EXPUNGE removes every message marked \Deleted in the folder. This one survives only
    // if the adapter expunges its own draft by uid.
    const std::vector<std::string> flags{"\\Deleted"};
    const std::string text = "Subject: " + other_marker + "\r\n\r\nkeep me\r\n";
    auto appending = (*session)->append("Drafts", flags, std::nullopt, text);
    auto appended = co_await std::move(appending);
    if (!appended) co_return std::unexpected(appended.error().to_error());
    co_return Result<void>{};
  });
  ASSERT_TRUE(other) << other.error().message;

  const std::string second_marker = unique_marker("draft-two");
  const std::string second = save(a, message(second_marker), first_uid);
  ASSERT_EQ(second.rfind("Drafts ", 0), 0u) << second;
  // Replacing stores a new message, and IMAP never changes a stored one in place, so the uid has
  // to differ.
  EXPECT_NE(second, first);
  auto gone = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Drafts", first_marker);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  auto kept = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Drafts", other_marker);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  auto now = messages_with(dovecot_, dovecot_.user, dovecot_.password, "Drafts", second_marker);
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 1u);
  // The uid reported must be that of the new draft, or the next replacement would aim at the wrong
  // message.
  EXPECT_EQ("Drafts " + std::to_string(now->front().uid), second);
}

}  // namespace
}  // namespace velto::test
