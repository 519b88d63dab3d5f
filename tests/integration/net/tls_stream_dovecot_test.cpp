// TlsStream against the real IMAP test server over IMAPS, with the fixture's
// throwaway CA as the only extra trust.
#include "net/tls_stream.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_steps.hpp"
#include "net/connect_addresses.hpp"
#include "support/servers.hpp"

namespace velto::net {
namespace {

using namespace std::chrono_literals;
using live::run;
using live::step;

// Opens TLS connections to the IMAP server and checks the greeting, a LOGOUT exchange, a
// connection by IP address, and the refusal of a certificate made out to another name. Each test
// runs a coroutine through run(), with its network awaits bounded by step(). Failures travel out
// as error values and are asserted outside, because googletest's fatal assertions use a plain
// return, which a coroutine does not allow.
TEST(TlsStreamDovecot, HandshakeAndGreeting) {
  auto facts = test::dovecot_facts();
  ASSERT_TRUE(facts) << facts.error().message;
  auto greeting = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto s = co_await step(TlsStream::connect_tls(ex, facts->host, facts->port));
    if (!s) co_return std::unexpected(s.error());
    if (!(*s)->is_tls()) co_return fail("not TLS");
    auto line = co_await step((*s)->read_line());
    if (!line) co_return line;
    // A tagged exchange proves both directions after the handshake.
    if (auto w = co_await step((*s)->write_all("a1 LOGOUT\r\n")); !w) co_return std::unexpected(w.error());
    std::string all = *line;
    // The server may send any number of untagged lines first, here "* BYE". Only the line starting
    // with the command's own tag "a1 " ends the answer; a closed connection or a time-out leaves
    // through the error branch.
    for (;;) {
      auto next = co_await step((*s)->read_line());
      if (!next) co_return std::unexpected(next.error());
      all += *next;
      if (next->starts_with("a1 ")) break;
    }
    co_return all;
  });
  ASSERT_TRUE(greeting) << greeting.error().message;
  EXPECT_TRUE(greeting->starts_with("* OK ")) << *greeting;
  EXPECT_NE(greeting->find("* BYE"), std::string::npos) << *greeting;
  EXPECT_NE(greeting->find("a1 OK"), std::string::npos) << *greeting;
}

TEST(TlsStreamDovecot, ConnectByAddressMatchesTheAddressEntry) {
  auto facts = test::dovecot_facts();
  ASSERT_TRUE(facts) << facts.error().message;
  auto line = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    // With an address as the host, the certificate has to match by its IP address entry and not by
    // a DNS name.
    auto s = co_await step(TlsStream::connect_tls(ex, facts->address, facts->port));
    if (!s) co_return std::unexpected(s.error());
    co_return co_await step((*s)->read_line());
  });
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_TRUE(line->starts_with("* OK ")) << *line;
}

// The server's other address presents a certificate for "otherhost" only.
TEST(TlsStreamDovecot, CertificateForAnotherHostNameIsRefused) {
  auto facts = test::dovecot_facts();
  ASSERT_TRUE(facts) << facts.error().message;
  struct Case {
    const char* name;
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"asked for localhost", "localhost", "certificate verify failed: hostname mismatch"},
      {"asked for the address", facts->other_address, "certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      // The host to verify and the address to dial are given separately. That lets the test ask
      // for "localhost" while reaching the server that holds the other certificate.
      std::vector<std::string> addresses{facts->other_address};
      auto s = co_await step(connect_addresses(ex, c.host, addresses, facts->port, true));
      // Success becomes the word "connected", so an accepted certificate fails the comparison
      // visibly.
      co_return s ? "connected" : s.error().message;
    });
    EXPECT_EQ(outcome, c.expected);
  }
}

}  // namespace
}  // namespace velto::net
