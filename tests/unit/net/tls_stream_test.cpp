// TlsStream against the scripted fake peer over loopback TLS: framing, exact
// wire text, certificate and name checks, address fallback, STARTTLS and deadlines.
#include "net/tls_stream.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/connect_addresses.hpp"
#include "runtime/deadline.hpp"
#include "support/fake_peer.hpp"
#include "support/run.hpp"

namespace velto::net {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::FakePeerOptions;
using test::PeerScript;
using Stream = std::unique_ptr<TlsStream>;

template <class F>
auto run(F&& body) {
  return test::run_coroutine(std::forward<F>(body));
}

asio::awaitable<Result<Stream>> connect(asio::any_io_executor ex, const FakePeer& peer, std::string host = "localhost") {
  co_return co_await TlsStream::connect_tls(ex, std::move(host), peer.port());
}

// A bound generous enough never to fire on a slow machine; a test that expects
// it to fire uses a short one instead.
constexpr auto kSafety = 10s;

TEST(TlsStream, ReadLineAndLiteralAcrossSplitWrites) {
  FakePeer peer(PeerScript()
                    .send("* OK ready\r\n")
                    .expect("A1 FETCH 1 BODY[]")
                    .send_split({"* 1 FETCH (BODY[] {11}\r\nhel", "lo ", "wor", "ld)\r\n", "A1 OK done\r\n"}));
  auto lines = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> got;
    auto greeting = co_await (*s)->read_line();
    if (!greeting) co_return std::unexpected(greeting.error());
    got.push_back(*greeting);
    if (auto w = co_await (*s)->write_all("A1 FETCH 1 BODY[]\r\n"); !w) co_return std::unexpected(w.error());
    auto head = co_await (*s)->read_line();
    if (!head) co_return std::unexpected(head.error());
    got.push_back(*head);
    auto literal = co_await (*s)->read_exact(11);
    if (!literal) co_return std::unexpected(literal.error());
    got.push_back(*literal);
    for (int i = 0; i < 2; ++i) {
      auto line = co_await (*s)->read_line();
      if (!line) co_return std::unexpected(line.error());
      got.push_back(*line);
    }
    co_return got;
  });
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(*lines, (std::vector<std::string>{"* OK ready\r\n", "* 1 FETCH (BODY[] {11}\r\n", "hello world", ")\r\n",
                                              "A1 OK done\r\n"}));
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// Line framing: only CRLF ends a line, wherever the reads split it.
TEST(TlsStream, LineFraming) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf split between reads", {"A1 OK\r", "\nnext\r\n"}, {"A1 OK\r\n", "next\r\n"}},
      {"bare lf is not an end", {"a\nb\r\n"}, {"a\nb\r\n"}},
      {"bare cr is not an end", {"a\rb\r\n"}, {"a\rb\r\n"}},
      {"several lines in one read", {"x\r\ny\r\nz\r\n"}, {"x\r\n", "y\r\n", "z\r\n"}},
      {"empty line", {"\r\n", "tail\r\n"}, {"\r\n", "tail\r\n"}},
      {"line over many reads", {"aa", "bb", "cc", "\r", "\n"}, {"aabbcc\r\n"}},
      {"long line", {std::string(40000, 'q') + "\r\n"}, {std::string(40000, 'q') + "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(PeerScript().send_split(c.writes));
    auto lines = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
      auto s = co_await connect(ex, peer);
      if (!s) co_return std::unexpected(s.error());
      std::vector<std::string> got;
      for (std::size_t i = 0; i < c.lines.size(); ++i) {
        auto line = co_await (*s)->read_line();
        if (!line) co_return std::unexpected(line.error());
        got.push_back(*line);
      }
      co_return got;
    });
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(*lines, c.lines);
  }
}

// A peer that never ends its line cannot grow the buffer past the bound: the
// read fails and the stream is given up (the rest of the line cannot be skipped).
TEST(TlsStream, LineLongerThanTheBoundBreaksTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::size_t max_line;
  };
  const Case cases[] = {
      {"no line end, then silence", {std::string(TlsStream::kMaxLine + 10, 'x')}, TlsStream::kMaxLine},
      {"no line end over many reads", {std::string(3000, 'a'), std::string(3000, 'b')}, 4096},
      {"line end just past the bound", {std::string(99, 'z') + "\r\n"}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(PeerScript().send_split(c.writes).stall());
    auto got = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
      auto s = co_await connect(ex, peer);
      if (!s) co_return std::unexpected(s.error());
      std::vector<std::string> out;
      for (int i = 0; i < 2; ++i) {
        auto line = co_await runtime::with_deadline((*s)->read_line(c.max_line), kSafety);
        if (!line) co_return fail("timed out: the bound did not end the read");
        out.push_back(*line ? "line" : line->error().message);
      }
      co_return out;
    });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (std::vector<std::string>{"read: line too long", "connection closed"}));
  }
  // Exactly at the bound is still a line.
  FakePeer peer(PeerScript().send(std::string(98, 'y') + "\r\n"));
  auto line = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    co_return co_await (*s)->read_line(100);
  });
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(line->size(), 100u);
}

TEST(TlsStream, ReadSomeHandsOutBufferedBytesFirst) {
  FakePeer peer(PeerScript().send("line\r\nrest").send_split({"", "more"}));
  auto parts = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> got;
    auto line = co_await (*s)->read_line();
    if (!line) co_return std::unexpected(line.error());
    got.push_back(*line);
    char buf[2];
    auto n = co_await (*s)->read_some(buf);  // from the buffer, capped by the span
    if (!n) co_return std::unexpected(n.error());
    got.emplace_back(buf, *n);
    auto rest = co_await (*s)->read_exact(6);
    if (!rest) co_return std::unexpected(rest.error());
    got.push_back(*rest);
    co_return got;
  });
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(*parts, (std::vector<std::string>{"line\r\n", "re", "stmore"}));
}

TEST(TlsStream, WritesExactWireText) {
  FakePeer peer(PeerScript()
                    .expect("A1 LOGIN \"user\" \"pa\\\"ss\"")
                    .expect_raw("12345\r\n")
                    .expect("{tag} LOGOUT")
                    .send("{tag} OK bye\r\n"));
  auto reply = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    if (auto w = co_await (*s)->write_all("A1 LOGIN \"user\" \"pa\\\"ss\"\r\n12345\r\n"); !w) co_return std::unexpected(w.error());
    if (auto w = co_await (*s)->write_all("Z9 LOGOUT\r\n"); !w) co_return std::unexpected(w.error());
    co_return co_await (*s)->read_line();
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Z9 OK bye\r\n");
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_EQ(peer.received(0), "A1 LOGIN \"user\" \"pa\\\"ss\"\r\n12345\r\nZ9 LOGOUT\r\n");
}

TEST(TlsStream, LargeWriteArrivesWhole) {
  std::string big(200000, 'x');
  FakePeer peer(PeerScript().expect_raw(big).send("ok\r\n"));
  auto reply = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    if (auto w = co_await (*s)->write_all(big); !w) co_return std::unexpected(w.error());
    co_return co_await (*s)->read_line();
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "ok\r\n");
}

// A large response sent in one go spans many TLS records, which reads take
// several at a time once they have arrived; every byte still comes out in
// order, and the end of the stream right behind it is reported on the read
// after the last byte, however the peer ends it.
TEST(TlsStream, LargeResponseThenEndArrivesWhole) {
  std::string literal;
  for (int i = 0; literal.size() < 300000; ++i) literal += fmt::format("body line {}\r\n", i);
  std::vector<std::string> lines;
  for (int i = 1; i <= 20000; ++i) lines.push_back(fmt::format("* {} FETCH (UID {} FLAGS (\\Seen))\r\n", i, i));
  std::string payload;
  for (const auto& line : lines) payload += line;
  payload += fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n", literal.size()) + literal + ")\r\n";
  struct Case {
    const char* name;
    PeerScript script;
  };
  Case cases[] = {
      {"orderly close", PeerScript().send(payload)},
      {"dropped", PeerScript().send(payload).drop()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.script);
    auto got = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
      auto s = co_await connect(ex, peer);
      if (!s) co_return std::unexpected(s.error());
      std::vector<std::string> out;
      for (std::size_t i = 0; i < lines.size() + 1; ++i) {
        auto line = co_await (*s)->read_line();
        if (!line) co_return std::unexpected(line.error());
        out.push_back(*line);
      }
      auto body = co_await (*s)->read_exact(literal.size());
      if (!body) co_return std::unexpected(body.error());
      out.push_back(*body);
      auto last = co_await (*s)->read_line();
      if (!last) co_return std::unexpected(last.error());
      out.push_back(*last);
      auto end = co_await (*s)->read_line();
      out.push_back(end ? *end : end.error().message);
      co_return out;
    });
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), lines.size() + 4);
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), got->begin()));
    EXPECT_EQ((*got)[lines.size()], fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n", literal.size()));
    EXPECT_TRUE((*got)[lines.size() + 1] == literal);
    EXPECT_EQ((*got)[lines.size() + 2], ")\r\n");
    EXPECT_EQ((*got)[lines.size() + 3], "connection closed");
  }
}

TEST(TlsStream, EmptyRequests) {
  FakePeer peer(PeerScript().send("x\r\n"));
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> got;
    auto none = co_await (*s)->read_exact(0);
    got.push_back(none ? "[" + *none + "]" : none.error().message);
    auto nothing = co_await (*s)->write_all("");
    got.push_back(nothing ? "written" : nothing.error().message);
    auto some = co_await (*s)->read_some(std::span<char>());
    got.push_back(some ? "read" : some.error().message);
    auto line = co_await (*s)->read_line();
    got.push_back(line ? *line : line.error().message);
    co_return got;
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (std::vector<std::string>{"[]", "written", "read: empty buffer", "x\r\n"}));
}

// One read and one write at the same time, as while a client waits in IDLE and
// sends DONE (RFC 2177 section 3).
TEST(TlsStream, WriteWhileAReadIsPending) {
  FakePeer peer(PeerScript()
                    .expect("{tag} IDLE")
                    .send("+ idling\r\n")
                    .expect("DONE")
                    .send("* 4 EXISTS\r\n{tag} OK IDLE terminated\r\n"));
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    std::shared_ptr<TlsStream> stream(std::move(*s));
    co_await stream->write_all("A7 IDLE\r\n");
    auto cont = co_await stream->read_line();
    if (!cont) co_return std::unexpected(cont.error());
    std::optional<Result<std::string>> pending;
    asio::co_spawn(
        ex, [stream]() -> asio::awaitable<Result<std::string>> { co_return co_await stream->read_line(); },
        [&pending](std::exception_ptr, Result<std::string> line) { pending = std::move(line); });
    // One turn of the (single-threaded) loop starts the reader, which then
    // waits in read_line while DONE goes out.
    co_await asio::post(ex, asio::use_awaitable);
    if (auto w = co_await stream->write_all("DONE\r\n"); !w) co_return std::unexpected(w.error());
    std::vector<std::string> got{*cont};
    // Waits for the spawned reader without sleeping: each post lets it run.
    while (!pending) co_await asio::post(ex, asio::use_awaitable);
    if (!*pending) co_return std::unexpected(pending->error());
    got.push_back(**pending);
    auto done = co_await runtime::with_deadline(stream->read_line(), kSafety);
    got.push_back(done && *done ? **done : "failed");
    co_return got;
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (std::vector<std::string>{"+ idling\r\n", "* 4 EXISTS\r\n", "A7 OK IDLE terminated\r\n"}));
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// End of stream is an error on every read, and the stream stays broken.
TEST(TlsStream, PeerCloseIsConnectionClosed) {
  enum class Read { Line, Exact, Some };
  struct Case {
    const char* name;
    PeerScript script;
    Read read;
  };
  Case cases[] = {
      {"line cut by drop", PeerScript().send("partial").drop(), Read::Line},
      {"literal cut by drop", PeerScript().send("abc").drop(), Read::Exact},
      {"read_some after drop", PeerScript().drop(), Read::Some},
      {"line cut by orderly close", PeerScript().send("partial"), Read::Line},
      {"literal cut by orderly close", PeerScript().send("abc"), Read::Exact},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.script);
    auto errors = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
      auto s = co_await connect(ex, peer);
      if (!s) co_return std::unexpected(s.error());
      std::vector<std::string> got;
      for (int i = 0; i < 2; ++i) {
        Result<void> r;
        if (c.read == Read::Line) {
          auto x = co_await (*s)->read_line();
          if (!x) r = std::unexpected(x.error());
        } else if (c.read == Read::Exact) {
          auto x = co_await (*s)->read_exact(10);
          if (!x) r = std::unexpected(x.error());
        } else {
          char buf[8];
          auto x = co_await (*s)->read_some(buf);
          if (!x) r = std::unexpected(x.error());
        }
        got.push_back(r ? "ok" : r.error().message);
      }
      auto w = co_await (*s)->write_all("x\r\n");
      got.push_back(w ? "ok" : w.error().message);
      co_return got;
    });
    ASSERT_TRUE(errors) << errors.error().message;
    EXPECT_EQ(*errors, (std::vector<std::string>{"connection closed", "connection closed", "connection closed"}));
  }
}

// A stalled response is cut by the deadline; the stream is then closed, which
// the peer sees as the client going away.
TEST(TlsStream, StalledReadIsCutByDeadlineAndStreamCloses) {
  FakePeer peer(PeerScript().send("* OK ready\r\n").expect("A1 NOOP").stall());
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> got;
    auto greeting = co_await runtime::with_deadline((*s)->read_line(), kSafety);
    got.push_back(greeting && *greeting ? **greeting : "failed");
    co_await (*s)->write_all("A1 NOOP\r\n");
    auto stalled = co_await runtime::with_deadline((*s)->read_line(), 50ms);
    got.push_back(stalled ? "answered" : "timed out");
    auto after = co_await (*s)->read_line();
    got.push_back(after ? "read" : after.error().message);
    co_return got;
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (std::vector<std::string>{"* OK ready\r\n", "timed out", "connection closed"}));
  // The stall step ends only when the client has closed its side.
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// A cancellation that arrives while the task sits between two operations must
// still end the next one, or a deadline would wait forever on a stalled read.
// The task turns off Asio's throw-on-cancelled co_await, so only the stream's
// own check stands between the lost signal and a read that never ends.
TEST(TlsStream, CancellationBetweenOperationsIsNotLost) {
  FakePeer peer(PeerScript().stall());
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    std::shared_ptr<TlsStream> stream(std::move(*s));
    asio::cancellation_signal signal;
    std::optional<Result<std::string>> result;
    // The task parks on a timer wait that ignores cancellation (no slot bound),
    // so the signal finds no operation to cancel and is only recorded.
    asio::steady_timer park(ex, asio::steady_timer::time_point::max());
    bool parked = false;
    asio::co_spawn(
        ex,
        [stream, &park, &parked]() -> asio::awaitable<Result<std::string>> {
          co_await asio::this_coro::throw_if_cancelled(false);
          parked = true;
          std::error_code ignored;
          co_await park.async_wait(
              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
          co_return co_await stream->read_line();
        },
        asio::bind_cancellation_slot(signal.slot(), [&result](std::exception_ptr e, Result<std::string> r) {
          result = e ? fail("exception escaped") : std::move(r);
        }));
    while (!parked) co_await asio::post(ex, asio::use_awaitable);
    signal.emit(asio::cancellation_type::terminal);
    park.cancel();
    // Bounded turns of the loop instead of a sleep; a lost cancellation would
    // leave the read pending, so the stream is closed to end the test either way.
    for (int turn = 0; turn < 100000 && !result; ++turn) co_await asio::post(ex, asio::use_awaitable);
    bool ended_by_cancellation = result.has_value();
    stream->close();
    while (!result) co_await asio::post(ex, asio::use_awaitable);
    if (!ended_by_cancellation) co_return fail("the read ignored the cancellation");
    co_return std::move(*result);
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "cancelled");
}

// A peer that accepts TCP but never does the handshake: the deadline cuts the connect.
TEST(TlsStream, StalledHandshakeIsCutByDeadline) {
  FakePeerOptions plain;
  plain.tls = false;
  FakePeer peer(PeerScript().stall(), plain);
  // An address literal, so no name lookup runs inside the deadline, and a
  // deadline long enough for a loaded machine to finish the TCP connect: the
  // handshake never completes, so only the deadline can end the wait.
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto s = co_await runtime::with_deadline(connect(ex, peer, "127.0.0.1"), 1s);
    co_return s ? "connected" : "timed out";
  });
  EXPECT_EQ(outcome, "timed out");
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

TEST(TlsStream, CloseEndsPendingReadWithoutBlocking) {
  FakePeer peer(PeerScript().stall());
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto s = co_await connect(ex, peer);
    if (!s) co_return std::unexpected(s.error());
    TlsStream* stream = s->get();
    // Closes once the read below is suspended.
    asio::post(ex, [stream] { stream->close(); });
    auto line = co_await runtime::with_deadline(stream->read_line(), kSafety);
    if (!line) co_return "timed out";
    co_return *line ? std::string("read") : line->error().message;
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, "connection closed");
}

// Certificate chain and name checks, whichever way the names are written.
TEST(TlsStream, CertificateChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    bool trusted;
    std::string host;
    std::string expected;  // "ok" or the error text
  };
  const Case cases[] = {
      {"name matches", {"localhost"}, true, "localhost", "ok"},
      {"name matches case-insensitively", {"localhost"}, true, "LocalHost", "ok"},
      {"address entry matches", {"127.0.0.1"}, true, "127.0.0.1", "ok"},
      {"certificate for another host name", {"otherhost"}, true, "localhost",
       "certificate verify failed: hostname mismatch"},
      {"name entry does not cover the address", {"localhost"}, true, "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"untrusted issuer", {"localhost"}, false, "localhost",
       "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeerOptions options;
    options.cert_names = c.cert_names;
    options.trusted_ca = c.trusted;
    FakePeer peer(PeerScript().send("* OK\r\n"), options);
    auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto s = co_await runtime::with_deadline(connect(ex, peer, c.host), kSafety);
      if (!s) co_return "timed out";
      if (!*s) co_return s->error().message;
      EXPECT_TRUE((**s)->is_tls());
      co_return "ok";
    });
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST(TlsStream, RefusesProtocolsBelowTls12) {
  FakePeerOptions options;
  options.max_tls_version = TLS1_1_VERSION;
  FakePeer peer(PeerScript().send("* OK\r\n"), options);
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto s = co_await runtime::with_deadline(connect(ex, peer), kSafety);
    if (!s) co_return "timed out";
    co_return *s ? "ok" : s->error().message;
  });
  EXPECT_TRUE(outcome.starts_with("tls: ")) << outcome;
}

// Each address is tried in the resolver's order; the first that accepts wins,
// and the certificate is still checked against the host name.
TEST(TlsStream, ConnectTriesEachAddressInTurn) {
  FakePeer peer(PeerScript().send("* OK here\r\n"));
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    std::vector<std::string> addresses{"::1", "127.0.0.2", "127.0.0.1"};
    auto s = co_await runtime::with_deadline(connect_addresses(ex, "localhost", addresses, peer.port(), true), kSafety);
    if (!s) co_return fail("timed out");
    if (!*s) co_return std::unexpected(s->error());
    co_return co_await (**s)->read_line();
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, "* OK here\r\n");
}

TEST(TlsStream, ConnectFailureGivesTheLastError) {
  std::uint16_t port;
  {
    FakePeer closed(std::vector<PeerScript>{});
    port = closed.port();
  }  // nothing listens on the port any more
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::string expected;
  };
  const Case cases[] = {
      {"every address refuses", {"127.0.0.2", "127.0.0.1"}, "connect: Connection refused"},
      {"no address", {}, "connect: no address for localhost"},
      {"not an address", {"localhost"}, "connect: not an address: localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto s = co_await runtime::with_deadline(connect_addresses(ex, "localhost", c.addresses, port, true), kSafety);
      if (!s) co_return "timed out";
      co_return *s ? "ok" : s->error().message;
    });
    EXPECT_EQ(outcome, c.expected);
  }
  auto resolved = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto s = co_await runtime::with_deadline(TlsStream::connect_tls(ex, "localhost", port), kSafety);
    if (!s) co_return "timed out";
    co_return *s ? "ok" : s->error().message;
  });
  EXPECT_EQ(resolved, "connect: Connection refused");
}

TEST(TlsStream, ConnectByNameResolves) {
  FakePeer peer(PeerScript().send("* OK\r\n"));
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto s = co_await runtime::with_deadline(TlsStream::connect_tls(ex, "localhost", peer.port()), kSafety);
    if (!s) co_return fail("timed out");
    if (!*s) co_return std::unexpected(s->error());
    co_return co_await (**s)->read_line();
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, "* OK\r\n");
}

TEST(TlsStream, StartTlsUpgradesAPlainStream) {
  FakePeerOptions plain;
  plain.tls = false;
  FakePeer peer(PeerScript()
                    .send("220 hi\r\n")
                    .expect("STARTTLS")
                    .send("220 go ahead\r\n")
                    .start_tls()
                    .expect("EHLO client")
                    .send("250 secure\r\n"),
                plain);
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto s = co_await TlsStream::connect_plain(ex, "localhost", peer.port());
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> got;
    got.push_back((*s)->is_tls() ? "tls" : "plain");
    auto greeting = co_await (*s)->read_line();
    if (!greeting) co_return std::unexpected(greeting.error());
    got.push_back(*greeting);
    co_await (*s)->write_all("STARTTLS\r\n");
    auto go = co_await (*s)->read_line();
    if (!go) co_return std::unexpected(go.error());
    got.push_back(*go);
    if (auto up = co_await (*s)->start_tls(); !up) co_return std::unexpected(up.error());
    got.push_back((*s)->is_tls() ? "tls" : "plain");
    co_await (*s)->write_all("EHLO client\r\n");
    auto reply = co_await (*s)->read_line();
    if (!reply) co_return std::unexpected(reply.error());
    got.push_back(*reply);
    auto again = co_await (*s)->start_tls();
    got.push_back(again ? "upgraded twice" : again.error().message);
    co_return got;
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (std::vector<std::string>{"plain", "220 hi\r\n", "220 go ahead\r\n", "tls", "250 secure\r\n",
                                                "tls: already active"}));
  auto done = peer.finish();
  EXPECT_TRUE(done) << done.error().message;
}

// Bytes that follow the STARTTLS reply in the same read arrived unprotected;
// the upgrade is refused instead of passing them off as protected data.
TEST(TlsStream, StartTlsRefusesBytesBufferedBeforeTheHandshake) {
  FakePeerOptions plain;
  plain.tls = false;
  FakePeer peer(PeerScript().send("220 go ahead\r\n250 injected\r\n").stall(), plain);
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto s = co_await TlsStream::connect_plain(ex, "localhost", peer.port());
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> got;
    auto go = co_await runtime::with_deadline((*s)->read_line(), kSafety);
    got.push_back(go && *go ? **go : "failed");
    auto up = co_await (*s)->start_tls();
    got.push_back(up ? "upgraded" : up.error().message);
    auto after = co_await (*s)->read_line();
    got.push_back(after ? *after : after.error().message);
    co_return got;
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (std::vector<std::string>{"220 go ahead\r\n", "tls: unexpected data before the handshake",
                                                "connection closed"}));
}

TEST(TlsStream, StartTlsChecksTheCertificateToo) {
  FakePeerOptions plain;
  plain.tls = false;
  plain.cert_names = {"otherhost"};
  FakePeer peer(PeerScript().start_tls(), plain);
  auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto s = co_await TlsStream::connect_plain(ex, "localhost", peer.port());
    if (!s) co_return s.error().message;
    auto up = co_await runtime::with_deadline((*s)->start_tls(), kSafety);
    if (!up) co_return "timed out";
    co_return *up ? "upgraded" : up->error().message;
  });
  EXPECT_EQ(outcome, "certificate verify failed: hostname mismatch");
}

}  // namespace
}  // namespace velto::net

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// The fake peer's own verdicts: tests of protocol code rely on finish() naming
// the first mismatch, so its matching is checked here.
TEST(FakePeer, ReportsWhatTheClientSent) {
  // The client's close is abortive (a reset), which may discard bytes the peer
  // has not read yet; so unless a case is about the close itself, the client
  // first reads until the peer ends the connection (script done or failed).
  constexpr int kToEnd = -1;
  struct Case {
    const char* name;
    PeerScript script;
    std::string client_sends;
    int lines_to_read;  // kToEnd: until the peer ends the connection
    std::string verdict;  // "ok" or a fragment of the error
  };
  Case cases[] = {
      {"exact line", PeerScript().expect("A1 NOOP"), "A1 NOOP\r\n", kToEnd, "ok"},
      {"tag placeholder", PeerScript().expect("{tag} NOOP").expect("{tag} LOGOUT"), "x7 NOOP\r\ny8 LOGOUT\r\n", kToEnd,
       "ok"},
      {"other line", PeerScript().expect("A1 NOOP"), "A1 LOGOUT\r\n", kToEnd,
       "connection 0 step 0 (expect \"A1 NOOP\"): got \"A1 LOGOUT\""},
      {"empty tag does not match", PeerScript().expect("{tag} NOOP"), " NOOP\r\n", kToEnd, "got \" NOOP\""},
      {"trailing text", PeerScript().expect("A1 NOOP"), "A1 NOOP \r\n", kToEnd, "got \"A1 NOOP \""},
      {"raw bytes", PeerScript().expect_raw("ab\r\ncd"), "ab\r\ncd", kToEnd, "ok"},
      {"raw bytes differ", PeerScript().expect_raw("abc"), "abd", kToEnd, "got \"abd\""},
      {"bytes instead of close", PeerScript().expect_close(), "extra\r\n", kToEnd, "got \"extra\\r\\n\""},
      {"client closes early", PeerScript().expect("A1 NOOP"), "A1 NO", 0, "step 0 (expect \"A1 NOOP\")"},
      {"close expected", PeerScript().expect("A1 LOGOUT").send("* BYE\r\n").expect_close(), "A1 LOGOUT\r\n", 1,
       "ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.script);
    auto sent = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<velto::Result<std::string>> {
      auto s = co_await net::TlsStream::connect_tls(ex, "localhost", peer.port());
      if (!s) co_return std::unexpected(s.error());
      if (auto w = co_await (*s)->write_all(c.client_sends); !w) co_return std::unexpected(w.error());
      std::string seen;
      // Ends with "connection closed" once the peer has finished or failed.
      for (int n = 0; c.lines_to_read == kToEnd || n < c.lines_to_read; ++n) {
        auto line = co_await runtime::with_deadline((*s)->read_line(), 10s);
        if (!line) co_return velto::fail("timed out");
        if (!*line) break;
        seen += **line;
      }
      co_return seen;
      // The stream is closed here, when `s` goes away.
    });
    ASSERT_TRUE(sent) << sent.error().message;
    auto verdict = peer.finish();
    if (c.verdict == "ok") {
      EXPECT_TRUE(verdict) << verdict.error().message;
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_NE(verdict.error().message.find(c.verdict), std::string::npos) << verdict.error().message;
    }
  }
}

TEST(FakePeer, ReportsUnplayedAndUnexpectedConnections) {
  {
    FakePeer peer(std::vector<PeerScript>{PeerScript().send("* OK\r\n"), PeerScript().send("* OK\r\n")});
    auto first = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto s = co_await net::TlsStream::connect_tls(ex, "localhost", peer.port());
      if (!s) co_return s.error().message;
      auto line = co_await (*s)->read_line();
      co_return line ? *line : line.error().message;
    });
    EXPECT_EQ(first, "* OK\r\n");
    auto verdict = peer.finish(std::chrono::milliseconds(100));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message, "timed out: connection 1 never opened;");
  }
  {
    FakePeer peer(std::vector<PeerScript>{});
    auto outcome = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto s = co_await net::TlsStream::connect_tls(ex, "localhost", peer.port());
      co_return s ? "connected" : s.error().message;
    });
    EXPECT_TRUE(outcome.starts_with("tls: ")) << outcome;
    auto verdict = peer.finish();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message, "unexpected connection 0 (only 0 scripted)");
  }
}

}  // namespace
}  // namespace velto::test
