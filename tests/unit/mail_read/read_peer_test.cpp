// The reading operations and the attachments batch against the scripted peer:
// the exact commands sent, an unasked flag update before the asked FETCH data,
// and the batch's time limits with the account map's read lock let go.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/bridge_state.hpp"
#include "base/offline_switch.hpp"
#include "mail/account_cache.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "mail/attachments_batch.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using testing::logged_in;
using testing::logged_out_on_retire;
using testing::run_on_runtime;
using testing::peer_adapter;
using velto::test::FakePeer;
using velto::test::PeerScript;

// Plays whole IMAP conversations between the mail code and a local scripted server, and checks
// both the result and the commands sent. A ReadPeer test writes a script, starts FakePeer with it,
// points an adapter at its port and runs one operation as a coroutine; where it connected, it then
// retires the pool and asks the peer whether the script was played out. The batch tests call
// fetch_attachments_batch, which opens and closes its own connection, and the last one goes
// through the command dispatcher. The order of script steps is the order on the wire.
const std::string kMessage =
    "Subject: hello\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
    "body text\r\n--b\r\nContent-Type: application/octet-stream; name=a.bin\r\n\r\nBYTES\r\n--b--\r\n";

// {tag} stands for the tag of the command being answered, which an IMAP reply has to repeat.
const std::string kSelectOk = "* 3 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n{tag} OK [READ-WRITE] Select completed\r\n";

// A flag update the server sends on its own (RFC 3501 section 5.2), then the asked data.
std::string unasked_then(const std::string& item) {
  // The update is for message 2, while the tests ask for message 3, and it carries no UID. With an
  // empty item the FETCH completes without any of the requested data.
  return "* 2 FETCH (FLAGS (\\Seen \\Flagged))\r\n" + item + "{tag} OK Fetch completed\r\n";
}

// In a fmt string doubled braces print one brace, so "BYTES" becomes {5}, CRLF, BYTES. The size is
// in bytes, as IMAP literals require.
std::string literal(const std::string& bytes) { return fmt::format("{{{}}}\r\n{}", bytes.size(), bytes); }

class ReadPeer : public ::testing::Test {
 protected:
  // The account cache and the protocol log go to a throwaway home.
  void SetUp() override { home_.apply(); }
  // A member, so that the home lasts for the whole test. GoogleTest builds a new fixture, and with
  // it a new home, for each test.
  velto::test::TempHome home_;
};

TEST_F(ReadPeer, GetMessageSkipsAnUnaskedFlagUpdate) {
  PeerScript s = logged_in()
                     .expect("{tag} SELECT \"INBOX\"")
                     .send(kSelectOk)
                     .expect("{tag} UID FETCH 5 (UID ENVELOPE FLAGS BODY.PEEK[])")
                     .send(unasked_then("* 3 FETCH (UID 5 FLAGS (\\Answered) ENVELOPE (\"Tue, 5 Mar 2024 10:00:00 +0100\" "
                                        "\"hello\" ((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL NIL NIL NIL NIL NIL) "
                                        "BODY[] " +
                                        literal(kMessage) + ")\r\n"));
  // Comes before the peer is built, because the peer takes the script as it stands at that point.
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  // Capturing by reference is sound here because run_on_runtime hands back the coroutine's result,
  // so adapter is still alive while the coroutine runs.
  auto detail = run_on_runtime([&]() -> asio::awaitable<Result<records::MessageDetail>> {
    auto op = adapter.get_message("INBOX", "5");
    // An asio awaitable can be moved but not copied, so a named one has to be moved into co_await.
    auto r = co_await std::move(op);
    // The logout at the end of the script happens only when the pool is retired. Without this step
    // the connection would stay in the pool and peer.finish() below would find the script
    // unfinished.
    auto retire = retire_pool(adapter.account_id);
    co_await std::move(retire);
    co_return r;
  });
  ASSERT_TRUE(detail.has_value()) << detail.error().message;
  EXPECT_EQ(detail->subject, "hello");
  // Only the flags from the message's own data. Seen and Flagged from the other update must not be
  // mixed in.
  EXPECT_EQ(detail->flags, std::vector<std::string>{"Answered"});
  EXPECT_EQ(detail->from, (std::vector<records::Address>{{"Ann", "ann@example.org"}}));
  EXPECT_EQ(detail->date, "Tue, 5 Mar 2024 10:00:00 +0100");
  // The line break before a MIME boundary belongs to the boundary, so the text ends without one.
  EXPECT_EQ(detail->text_body, "body text");
  ASSERT_EQ(detail->attachments.size(), 1u);
  // Parts are numbered from 1 in message order: the text is "1", the file is "2". get_attachment
  // takes the same ids.
  EXPECT_EQ(detail->attachments[0].id, "2");
  EXPECT_EQ(detail->attachments[0].filename, "a.bin");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(ReadPeer, GetMessageOnlyFlagUpdatesMeansNotFound) {
  // The FETCH ends with OK, so the server reports no error; the missing data alone has to lead to
  // "not found". The connection is still in order and is logged out as usual.
  PeerScript s = logged_in()
                     .expect("{tag} SELECT \"INBOX\"")
                     .send(kSelectOk)
                     .expect("{tag} UID FETCH 8 (UID ENVELOPE FLAGS BODY.PEEK[])")
                     .send(unasked_then(""));
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  auto text = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto op = adapter.get_message("INBOX", "8");
    auto r = co_await std::move(op);
    auto retire = retire_pool(adapter.account_id);
    co_await std::move(retire);
    co_return r ? std::string("ok") : r.error().message;
  });
  EXPECT_EQ(text, "UID 8 not found");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(ReadPeer, GetAttachmentSkipsAnUnaskedFlagUpdate) {
  // The whole message is fetched, and part "2" is then picked out of it on the client side. No
  // envelope or flags are requested.
  PeerScript s = logged_in()
                     .expect("{tag} SELECT \"Archive/2024\"")
                     .send(kSelectOk)
                     .expect("{tag} UID FETCH 5 BODY.PEEK[]")
                     .send(unasked_then("* 3 FETCH (UID 5 BODY[] " + literal(kMessage) + ")\r\n"));
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  auto bytes = run_on_runtime([&]() -> asio::awaitable<Result<std::string>> {
    auto op = adapter.get_attachment("Archive/2024", "5", "2");
    auto r = co_await std::move(op);
    auto retire = retire_pool(adapter.account_id);
    co_await std::move(retire);
    co_return r;
  });
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(*bytes, "BYTES");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(ReadPeer, MailboxWithALineBreakIsRefusedBeforeAnyConnection) {
  // No conversation is scripted, as none may take place. The count of accepted connections is
  // checked at the end.
  FakePeer peer(std::vector<PeerScript>{});
  ImapAdapter adapter = peer_adapter(peer.port());
  auto text = run_on_runtime([&]() -> asio::awaitable<std::string> {
    // A line break inside the name would end the SELECT command early, and the server would read
    // the rest as a new command. The pool needs no retiring, since no connection was made.
    auto op = adapter.get_attachment("INBOX\r\nX", "5", "raw");
    auto r = co_await std::move(op);
    co_return r ? std::string("ok") : r.error().message;
  });
  EXPECT_EQ(text, "validate: mailbox name holds a CR, LF or NUL character");
  EXPECT_EQ(peer.accepted(), 0u);
}

TEST_F(ReadPeer, CacheFirstEvenWhileSimulatedOffline) {
  FakePeer peer(std::vector<PeerScript>{});
  ImapAdapter adapter = peer_adapter(peer.port());
  // A listing row and a stored body: the message is cached.
  records::MessageSummary row;
  // The subject in the expected result comes from this row, the text from the body stored below
  // under the same UID.
  row.uid = "7";
  row.mailbox = "INBOX";
  row.subject = "cached";
  row.from = {{"Ann", "ann@example.org"}};
  (void)cache_sync_listing(adapter.account_id, "INBOX", {row}, std::nullopt, std::nullopt, 0, 0, 1, 0, 50);
  cache_store_body(adapter.account_id, "INBOX", 7, "stored text", "", {});
  // From here on anything that needs the network fails, so a successful answer must have come from
  // the cache.
  set_simulated_offline(true);
  auto outcome = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto hit = adapter.get_message("INBOX", "+7");  // "+7" is UID 7 for the cache
    auto cached = co_await std::move(hit);
    // UID 8 is in neither the listing nor the body store, so the read goes past the cache and
    // meets the offline switch.
    auto miss = adapter.get_message("INBOX", "8");
    auto uncached = co_await std::move(miss);
    // The message is cached, but its attachment request still needs the server and fails offline.
    auto part = adapter.get_attachment("INBOX", "7", "raw");
    auto attachment = co_await std::move(part);
    co_return fmt::format("{} | {} | {}", cached ? cached->subject + "/" + cached->text_body : cached.error().message,
                          uncached ? std::string("ok") : uncached.error().message,
                          attachment ? std::string("ok") : attachment.error().message);
  });
  // Switched back before the checks, because the setting would otherwise stay on for tests that
  // run later and need a connection.
  set_simulated_offline(false);
  EXPECT_EQ(outcome,
            "cached/stored text | simulated offline (test harness) | simulated offline (test harness)");
  EXPECT_EQ(peer.accepted(), 0u);
}

// --- the attachments batch ---

BatchServer batch_server(std::uint16_t port) { return BatchServer{"localhost", port, "u", "p"}; }

// Folds the whole result into one string: "[id=content]" for each part in the order returned, or
// the bare error text. A table can then compare success and failure in the same way.
std::string batch_outcome(BatchServer server, std::vector<std::string> ids) {
  return run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto op = fetch_attachments_batch(server, "INBOX", "5", ids);
    auto r = co_await std::move(op);
    if (!r) co_return r.error().message;
    std::string out;
    for (const BatchPart& p : *r) out += fmt::format("[{}={}]", p.part_id, p.content);
    co_return out;
  });
}

// The conversation up to the FETCH command; callers add a reply or a stall. The batch asks for
// RFC822, not for BODY.PEEK[] as the adapter does, and the peer expects the exact text.
PeerScript batch_fetching() {
  return logged_in().expect("{tag} SELECT \"INBOX\"").send(kSelectOk).expect("{tag} UID FETCH 5 RFC822");
}

TEST(AttachmentsBatch, SkipsAnUnaskedFlagUpdateAndLogsOut) {
  // The batch uses no pool and logs out by itself, so LOGOUT is written into the script and
  // nothing is retired.
  PeerScript s = batch_fetching()
                     .send(unasked_then("* 3 FETCH (UID 5 RFC822 " + literal(kMessage) + ")\r\n"))
                     .expect("{tag} LOGOUT")
                     .send("* BYE bye\r\n{tag} OK Logout completed\r\n")
                     .expect_close();
  FakePeer peer(s);
  // Ids that name no part, "0" and "3", come back with empty content and do not fail the batch.
  // "+1" finds part 1 but is returned as it was asked.
  EXPECT_EQ(batch_outcome(batch_server(peer.port()), {"1", "2", "0", "3", "+1"}),
            "[1=body text][2=BYTES][0=][3=][+1=body text]");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST(AttachmentsBatch, TimeLimitsAndErrorTexts) {
  // Starts from the current limits and changes only two of them, which then hold for as long as
  // scoped lives.
  runtime::Durations d = runtime::durations();
  // Long enough for a first TLS handshake under the sanitizers.
  d.attachments_batch_connect = 1500ms;
  d.attachments_batch_op = 300ms;
  testing::ScopedDurations scoped(d);
  struct Case {
    const char* what;
    PeerScript script;
    std::string expected;
  };
  {
    // TCP accepted, the TLS handshake never answered.
    velto::test::FakePeerOptions plain;
    // Without TLS the peer accepts the connection but never answers the handshake. This case
    // stands apart from the table because it needs its own peer options.
    plain.tls = false;
    FakePeer peer(PeerScript().stall(), plain);
    EXPECT_EQ(batch_outcome(batch_server(peer.port()), {"2"}), "IMAP connect timed out");
    EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  }
  // The connect limit covers the handshake, the greeting and LOGIN; SELECT and FETCH fall under
  // the other limit, with its own text. A refusal passes on the server's words. After a refused
  // SELECT the connection closes without LOGOUT, whereas a FETCH that returns no message is still
  // followed by one.
  const Case cases[] = {
      {"no greeting", PeerScript().stall(), "IMAP connect timed out"},
      {"LOGIN unanswered", PeerScript().send(testing::kGreeting).expect("{tag} LOGIN \"u\" \"p\"").stall(),
       "IMAP connect timed out"},
      {"LOGIN refused: the engine's text, no prefix",
       PeerScript()
           .send(testing::kGreeting)
           .expect("{tag} LOGIN \"u\" \"p\"")
           .send("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
           .expect_close(),
       "no response: [AUTHENTICATIONFAILED] Authentication failed."},
      {"SELECT unanswered", logged_in().expect("{tag} SELECT \"INBOX\"").stall(), "IMAP op timed out"},
      {"FETCH unanswered", batch_fetching().stall(), "IMAP op timed out"},
      {"SELECT refused, closed without LOGOUT",
       logged_in().expect("{tag} SELECT \"INBOX\"").send("{tag} NO no such mailbox\r\n").expect_close(),
       "no response: no such mailbox"},
      // The message is in hand: a LOGOUT that never completes costs nothing.
      {"LOGOUT unanswered",
       batch_fetching().send("* 3 FETCH (UID 5 RFC822 " + literal(kMessage) + ")\r\n{tag} OK done\r\n").stall(),
       "[2=BYTES]"},
      {"no message: nothing to parse",
       batch_fetching().send("{tag} OK done\r\n").expect("{tag} LOGOUT").send("{tag} OK bye\r\n").expect_close(),
       "failed to parse message"},
  };
  for (const Case& c : cases) {
    // A new peer for each case, so a stalled or closed connection cannot affect the next one.
    FakePeer peer(c.script);
    EXPECT_EQ(batch_outcome(batch_server(peer.port()), {"2"}), c.expected) << c.what;
    EXPECT_TRUE(peer.finish()) << c.what << ": " << peer.finish().error().message;
  }
  // An empty host name is reported as such, not as a failed or timed-out connection. No peer is
  // needed.
  EXPECT_EQ(batch_outcome(BatchServer{"", 993, "u", "p"}, {"2"}), "no host name");
}

TEST(AttachmentsBatch, StalledCallEndsAtItsLimitAndLetsTheLockGo) {
  runtime::Durations d = runtime::durations();
  d.attachments_batch_op = 300ms;
  testing::ScopedDurations scoped(d);
  // The server goes silent after FETCH, so the call can end only through the 300 ms limit.
  FakePeer peer(batch_fetching().stall());

  records::AccountConfig config;
  config.id = "batch-1";
  config.username = "u";
  config.password = "p";
  config.imap_host = "localhost";
  config.imap_port = peer.port();
  app::AccountMap map;
  // The entry is stored under the id that the command below sends as accountId, and its host and
  // port lead to the peer.
  map.emplace(config.id, app::AccountEntry{config, std::make_shared<ImapAdapter>(new_imap_adapter(config)), nullptr,
                                           nullptr});
  app::BridgeState state = app::make_bridge_state(std::move(map));
  dispatch::Dispatcher dispatcher(runtime::global_runtime());
  ASSERT_TRUE(commands::register_imap_read_commands(dispatcher, state));

  // Takes the same route as a real call: arguments by name, with the UID and the part ids as
  // strings.
  auto reply = velto::test::call_command(
      dispatcher, "imap_get_attachments_batch",
      {{"accountId", "batch-1"}, {"mailbox", "INBOX"}, {"uid", "5"}, {"partIds", {"1"}}});
  // The same text as in the direct call above; the ERR: mark shows that it arrived as an error
  // reply.
  EXPECT_EQ(velto::test::reply_text_or_error(reply), "ERR:IMAP op timed out");
  // The read lock was given back before the reply: a writer gets in at once.
  EXPECT_TRUE(static_cast<bool>(state.account_map->try_write()));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

}  // namespace
}  // namespace velto::mail
