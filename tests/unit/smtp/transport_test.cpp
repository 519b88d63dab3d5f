// The pooled transport against the scripted fake peer: reuse after a NOOP
// check, a dropped session replaced, the permit limit, and idle sessions
// closed by the transport's own timer or when the transport goes.
#include "smtp/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/base64.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_peer.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::smtp {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::FakePeerOptions;
using test::plain_peer;
using test::PeerScript;

// Coroutines run on a strand of the global runtime, where the transport's
// idle timer lives too.
using mail::testing::run_on_runtime;

class SmtpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = runtime::durations();
    runtime::Durations d = saved_;
    d.smtp_step = 20s;  // nothing here is meant to time out
    d.smtp_pool_idle = 60s;
    runtime::set_durations(d);
  }
  void TearDown() override { runtime::set_durations(saved_); }
  static void set_pool_idle(std::chrono::milliseconds idle) {
    runtime::Durations d = runtime::durations();
    d.smtp_pool_idle = idle;
    runtime::set_durations(d);
  }
  runtime::Durations saved_;
};

PeerScript& handshake(PeerScript& s) {
  return s.send("220 fake\r\n")
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 STARTTLS\r\n")
      .expect("STARTTLS")
      .send("220 go\r\n")
      .start_tls()
      .expect("EHLO {tag}")
      .send("250-fake\r\n250 AUTH PLAIN\r\n")
      .expect("AUTH PLAIN " + base64::encode(std::string("\0u\0p", 4)))
      .send("235 ok\r\n");
}

PeerScript& transaction(PeerScript& s, const std::string& body) {
  return s.expect("MAIL FROM:<a@example.org>")
      .send("250 ok\r\n")
      .expect("RCPT TO:<b@example.org>")
      .send("250 ok\r\n")
      .expect("DATA")
      .send("354 go\r\n")
      .expect(body)
      .expect(".")
      .send("250 ok\r\n");
}

const Envelope kEnvelope{"a@example.org", {"b@example.org"}};

std::shared_ptr<Transport> transport_for(const FakePeer& peer, std::size_t max_connections = kDefaultMaxConnections) {
  return Transport::create(runtime::global_runtime().executor(), ServerSettings{"localhost", peer.port(), "u", "p"},
                           max_connections);
}

TEST_F(SmtpTransportTest, SequentialSendsShareOneCheckedSession) {
  PeerScript s;
  handshake(s);
  transaction(s, "one");
  s.expect("NOOP").send("250 ok\r\n");
  transaction(s, "two");
  s.expect_close();  // the transport goes: its idle session is closed
  FakePeer peer(s, plain_peer());
  auto transport = transport_for(peer);
  for (std::string body : {"one", "two"}) {
    auto r = run_on_runtime([&]() -> asio::awaitable<Result<void>> {
      auto sending = transport->send(kEnvelope, body);
      co_return co_await std::move(sending);
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(transport->opened_count(), 1u);
  EXPECT_EQ(transport->idle_count(), 1u);
  transport.reset();
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

TEST_F(SmtpTransportTest, SessionThatFailsItsCheckIsReplaced) {
  PeerScript first;
  handshake(first);
  transaction(first, "one");
  first.drop();  // the server goes away while the session is idle
  PeerScript second;
  handshake(second);
  transaction(second, "two");
  FakePeer peer({first, second}, plain_peer());
  auto transport = transport_for(peer);
  for (std::string body : {"one", "two"}) {
    auto r = run_on_runtime([&]() -> asio::awaitable<Result<void>> {
      auto sending = transport->send(kEnvelope, body);
      co_return co_await std::move(sending);
    });
    ASSERT_TRUE(r) << body << ": " << r.error().message;
  }
  EXPECT_EQ(transport->opened_count(), 2u);
  transport.reset();
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// With one permit, a second send waits for the first and then reuses its session.
TEST_F(SmtpTransportTest, SendsBeyondThePermitsWaitTheirTurn) {
  PeerScript s;
  handshake(s);
  transaction(s, "one");
  s.expect("NOOP").send("250 ok\r\n");
  transaction(s, "two");
  FakePeer peer(s, plain_peer());
  auto transport = transport_for(peer, 1);
  auto r = run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    auto one = transport->send(kEnvelope, "one");
    auto two = transport->send(kEnvelope, "two");
    auto both = std::move(one) && std::move(two);
    auto [a, b] = co_await std::move(both);
    if (!a) co_return a;
    co_return b;
  });
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(transport->opened_count(), 1u);
  transport.reset();
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// The idle timer closes a session nobody used for smtp_pool_idle, saying QUIT.
TEST_F(SmtpTransportTest, IdleSessionIsClosedByTheTimer) {
  set_pool_idle(100ms);
  PeerScript s;
  handshake(s);
  transaction(s, "one");
  s.expect("QUIT").send("221 bye\r\n").expect_close();
  FakePeer peer(s, plain_peer());
  auto transport = transport_for(peer);
  auto r = run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    auto sending = transport->send(kEnvelope, "one");
    co_return co_await std::move(sending);
  });
  ASSERT_TRUE(r) << r.error().message;
  // Waits for the peer to see QUIT and the close; the transport is still alive.
  auto done = peer.finish(10s);
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_EQ(transport->idle_count(), 0u);
}

}  // namespace
}  // namespace velto::smtp
